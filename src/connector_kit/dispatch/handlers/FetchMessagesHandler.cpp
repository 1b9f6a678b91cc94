// fetchMessages: reads the newest page of the task's transcript through the message reader of its
// kind (at most a page, fewer when the phone asks for fewer) and publishes it.

#include <algorithm>
#include <climits>
#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "connector_kit/dispatch/handlers/TranscriptPages.hpp"

namespace kestro::dispatch {

Awaitable<CommandResult> handleFetchMessages(std::shared_ptr<DispatchContext> context,
                                             Command command) {
  if (!command.fetchMessages) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  const Command::FetchMessages payload = *command.fetchMessages;
  auto chosen = context->messageReader(payload.taskId);
  const ConnectorKind kind = chosen.first;
  std::shared_ptr<MessageReader> reader = chosen.second;
  int limit = pageSize;
  if (payload.limit && *payload.limit < pageSize) {
    limit = static_cast<int>(std::max<std::int64_t>(*payload.limit, INT_MIN));
  }
  TranscriptPage page = co_await reader->entries(payload.taskId, limit);
  co_await publishPage(context, std::move(page.entries), page.hasMore, payload.taskId, kind, reader,
                       limit);
  co_return context->success(command, payload.taskId);
}

} // namespace kestro::dispatch
