#pragma once

// One visible item of a task's conversation as a message reader produces it: the message the
// phone will see (with `attachments` and `files` still absent), the images it shows, still to be
// uploaded, and the file paths an agent message mentions, still to be checked against the task's
// folder (TranscriptFileRefs). The dispatcher completes it into the wire message.

#include <cstddef>
#include <string>
#include <vector>

#include "connector_kit/agent_tools/ImageSource.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro {

struct TranscriptEntry {
  Message message{};
  // In transcript order.
  std::vector<ImageSource> images{};
  // Paths found in an agent message's text, in the order they stand there; empty for other roles.
  std::vector<std::string> pathCandidates{};

  bool operator==(const TranscriptEntry &) const = default;
  std::size_t hashValue() const {
    return WireHasher().add(message).add(images).add(pathCandidates).value();
  }
};

} // namespace kestro
