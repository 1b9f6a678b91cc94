#pragma once

// Transcript pages for the phone. The entries a connector's message reader gives become phone
// messages: their images are uploaded as artifacts, the files an agent mentions are checked
// against the task's folder (with the artifact of any file fetched before), and messages with
// nothing to show are dropped. A page goes out as a taskMessages event through the store; a page
// whose image uploads are still under way is read and sent once more when they have finished.

#include <memory>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/agent_tools/TranscriptEntry.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro::dispatch {

// Transcript entries turned into phone messages, and whether an image upload still runs.
struct CompletedPage {
  std::vector<Message> messages;
  bool hasPending = false;
};

Awaitable<CompletedPage> completePage(std::shared_ptr<DispatchContext> context,
                                      std::vector<TranscriptEntry> entries, std::string taskId);
// Publishes one page of the task as a taskMessages event, fetched now.
void emitMessages(const DispatchContext &context, const std::string &taskId,
                  std::vector<Message> messages, bool hasMore);
// Completes and publishes the page; at most one later refresh when its uploads were pending.
Awaitable<void> publishPage(std::shared_ptr<DispatchContext> context,
                            std::vector<TranscriptEntry> entries, bool hasMore, std::string taskId,
                            ConnectorKind kind, std::shared_ptr<MessageReader> reader, int limit);

} // namespace kestro::dispatch
