#pragma once

// The images the phone sends with a prompt: fetched and stored on this computer before a start
// or follow-up hands them to the agent. Optional: without it a prompt with images is refused.
// Awaited on the main context.

#include <filesystem>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro {

// Images the attachment inbox already stored on this computer, handed to an agent with a prompt.
using ImageFiles = std::vector<std::filesystem::path>;

class AttachmentReceiving {
public:
  virtual ~AttachmentReceiving() = default;
  // Fetches the images the phone attached to command `commandId` and stores them on this
  // computer; their local files, in order. Throws an error whose text goes to the phone.
  virtual Awaitable<ImageFiles> receive(std::string commandId,
                                        std::vector<MessageAttachment> attachments,
                                        std::string agentId) = 0;
};

} // namespace kestro
