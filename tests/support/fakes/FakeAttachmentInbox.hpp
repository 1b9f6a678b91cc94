#pragma once

// The phone-attachment inbox for dispatcher tests: gives one local file per attachment
// ("<inbox>/<artifact id>") or a scripted failure, and records what it received.

#include <exception>
#include <string>
#include <vector>

#include "connector_kit/dispatch/services/AttachmentReceiving.hpp"

namespace kestro::testing {

class FakeAttachmentInbox : public AttachmentReceiving {
public:
  struct Received {
    std::string commandId;
    std::vector<MessageAttachment> attachments;
    std::string agentId;
  };

  std::exception_ptr failure;
  std::vector<Received> received;

  Awaitable<ImageFiles> receive(std::string commandId, std::vector<MessageAttachment> attachments,
                                std::string agentId) override {
    received.push_back({commandId, attachments, agentId});
    if (failure) {
      std::rethrow_exception(failure);
    }
    ImageFiles files;
    for (const auto &attachment : attachments) {
      files.push_back(std::filesystem::path("/inbox") / attachment.artifactId);
    }
    co_return files;
  }
};

} // namespace kestro::testing
