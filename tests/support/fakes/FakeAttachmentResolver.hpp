#pragma once

// The transcript image uploader for dispatcher tests. Each entry's images become attachments
// ("img-<entry id>-<n>"); while `uploading` is set, a message with images is still pending and
// `drainPending` waits at the gate. `shortBy` leaves the last messages out of the answer, as a
// faulty uploader might.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

class FakeAttachmentResolver : public MessageAttachmentResolving {
public:
  bool uploading = false;
  std::size_t shortBy = 0;
  std::shared_ptr<TestGate> drainGate = std::make_shared<TestGate>();
  std::vector<std::string> agentIds;
  int drains = 0;

  Awaitable<ResolvedAttachments> resolve(std::vector<TranscriptEntry> entries,
                                         std::string agentId) override {
    agentIds.push_back(agentId);
    ResolvedAttachments out;
    for (const auto &entry : entries) {
      Message message = entry.message;
      if (!entry.images.empty()) {
        std::vector<MessageAttachment> attachments;
        for (std::size_t n = 0; n < entry.images.size(); ++n) {
          attachments.push_back(
              {"img-" + entry.message.id + "-" + std::to_string(n), "image/png", 100});
        }
        message.attachments = attachments;
      }
      out.messages.push_back(message);
      out.pending.push_back(uploading && !entry.images.empty());
    }
    for (std::size_t n = 0; n < shortBy && !out.messages.empty(); ++n) {
      out.messages.pop_back();
      out.pending.pop_back();
    }
    co_return out;
  }

  Awaitable<void> drainPending() override {
    ++drains;
    co_await drainGate->wait();
  }
};

} // namespace kestro::testing
