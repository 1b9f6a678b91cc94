#pragma once

// A transcript reader for dispatcher tests: answers every task of its kind with the scripted
// entries (the newest `limit` of them) or a scripted failure, and records the limits it was
// asked for.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "connector_kit/agent_tools/MessageReader.hpp"

namespace kestro::testing {

class FakeMessageReader : public MessageReader {
public:
  explicit FakeMessageReader(ConnectorKind kind) : kind_(kind) {}

  std::vector<TranscriptEntry> entries_{};
  bool hasMore = false;
  std::exception_ptr failure;
  std::vector<std::pair<std::string, int>> requests;

  ConnectorKind kind() const override { return kind_; }

  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override {
    requests.emplace_back(taskId, limit);
    if (failure) {
      std::rethrow_exception(failure);
    }
    TranscriptPage page;
    const std::size_t keep = limit < 1 ? 1 : static_cast<std::size_t>(limit);
    const std::size_t from = entries_.size() > keep ? entries_.size() - keep : 0;
    page.entries.assign(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end());
    page.hasMore = hasMore;
    co_return page;
  }

  // An entry as readers make them; agent entries carry the paths their text mentions.
  static TranscriptEntry entry(std::string id, Message::Role role, std::string text,
                               std::vector<std::string> paths = {}) {
    TranscriptEntry out;
    out.message.id = std::move(id);
    out.message.role = role;
    out.message.text = std::move(text);
    out.message.createdAt = "2024-05-01T09:00:00Z";
    out.pathCandidates = std::move(paths);
    return out;
  }

private:
  ConnectorKind kind_;
};

} // namespace kestro::testing
