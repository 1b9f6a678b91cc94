#pragma once

// The images of transcript pages: the dispatcher hands a page's entries over and gets the phone's
// messages back, each entry's images uploaded as artifacts of this computer. Optional: without it
// a page goes out without its images. Awaited on the main context.

#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/TranscriptEntry.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro {

// Transcript messages ready for the phone: one per entry given, in order, with the entries'
// images as uploaded attachments, and one flag per message while its upload still runs.
struct ResolvedAttachments {
  std::vector<Message> messages{};
  std::vector<bool> pending{};

  bool hasPending() const {
    for (bool flag : pending) {
      if (flag) {
        return true;
      }
    }
    return false;
  }
};

class MessageAttachmentResolving {
public:
  virtual ~MessageAttachmentResolving() = default;
  // Messages for the entries, their images uploaded or queued for upload as artifacts of this
  // computer (`agentId`). Never throws.
  virtual Awaitable<ResolvedAttachments> resolve(std::vector<TranscriptEntry> entries,
                                                 std::string agentId) = 0;
  // Returns once the uploads queued so far have finished. Never throws.
  virtual Awaitable<void> drainPending() = 0;
};

} // namespace kestro
