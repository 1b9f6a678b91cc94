/*
 * Turns transcript entries into the messages the phone shows and emits them as one page, then once
 * more when images were still uploading. publishPage drives this: completePage resolves images,
 * attaches file references and drops empty messages, and emitMessages sends the result through the
 * store. Entries, messages and pending flags are matched by index alone, so nothing may be removed
 * or reordered before the final filter. The background refresh reads the page again and goes
 * through completePage and emitMessages, not publishPage, so it never schedules another refresh.
 */
#include "connector_kit/dispatch/handlers/TranscriptPages.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "connector_kit/dispatch/CommandFailure.hpp"
#include "protocol/records/Event.hpp"
#include "util/Text.hpp"

namespace kestro::dispatch {

namespace {

// The messages of the entries, one per entry, with their images resolved when a resolver is set,
// and which of them still wait for an upload.
struct ResolvedPage {
  std::vector<Message> messages;
  // Runs parallel to messages: pending[i] belongs to messages[i]. completePage indexes it without
  // a bounds check, so both branches of resolveImages push one flag per entry.
  std::vector<bool> pending;
  bool hasPending = false;
};

Awaitable<ResolvedPage> resolveImages(std::shared_ptr<DispatchContext> context,
                                      std::vector<TranscriptEntry> entries) {
  ResolvedPage page;
  auto resolver = context->attachments;
  if (!resolver) {
    for (const auto &entry : entries) {
      page.messages.push_back(entry.message);
      page.pending.push_back(false);
    }
    co_return page;
  }
  const std::string agentId = context->store->identity().agentId;
  // The resolver consumes its argument, while the loop below still needs entries for its length
  // and for the fallback messages.
  std::vector<TranscriptEntry> given = entries;
  ResolvedAttachments resolved = co_await resolver->resolve(std::move(given), agentId);
  page.hasPending = resolved.hasPending();
  // One message per entry; an entry the resolver left without a message keeps its own.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With three entries and two resolved messages, the third entry keeps its own message, and a
    // missing flag counts as not pending.
    page.messages.push_back(i < resolved.messages.size() ? std::move(resolved.messages[i])
                                                         : entries[i].message);
    page.pending.push_back(i < resolved.pending.size() && resolved.pending[i]);
  }
  co_return page;
}

// The files the agent's messages mention, checked against the task's folder on the pool, with
// the artifact of any file fetched before; written into the messages at the entries' places.
Awaitable<std::vector<Message>> attachFileRefs(std::shared_ptr<DispatchContext> context,
                                               std::vector<TranscriptEntry> entries,
                                               std::vector<Message> messages, std::string taskId) {
  // Without an agent message that names a path, both the store lookup and the blocking file work
  // are skipped.
  const bool mentionsFiles =
      std::any_of(entries.begin(), entries.end(), [](const TranscriptEntry &entry) {
        return entry.message.role == Message::Role::agent && !entry.pathCandidates.empty();
      });
  const auto record = mentionsFiles ? context->store->task(taskId) : std::nullopt;
  // Empty when no file is mentioned or when the store does not know the task; without its folder
  // there is nothing to resolve paths against.
  if (!record) {
    co_return messages;
  }
  std::vector<std::vector<std::string>> candidates;
  for (const auto &entry : entries) {
    // Other roles get an empty list instead of being left out, so that candidates[i] still lines
    // up with messages[i].
    candidates.push_back(entry.message.role == Message::Role::agent ? entry.pathCandidates
                                                                    : std::vector<std::string>{});
  }
  // Captures copies of the paths and the folder, so the work on the pool does not touch the
  // context or this coroutine's variables.
  auto resolveAll = [candidates, folder = record->workingDirectory()] {
    std::vector<std::vector<MessageFileRef>> out;
    for (const auto &paths : candidates) {
      out.push_back(paths.empty() ? std::vector<MessageFileRef>{}
                                  : TranscriptFileRefs::resolve(paths, folder));
    }
    return out;
  };
  std::vector<std::vector<MessageFileRef>> refs = co_await runBlocking(std::move(resolveAll));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].empty()) {
      continue;
    }
    if (auto files = context->files) {
      for (std::size_t n = 0; n < refs[i].size(); ++n) {
        // A file with no known artifact keeps its reference, just without an artifact id.
        std::optional<std::string> known = co_await files->artifactId(refs[i][n].path);
        refs[i][n].artifactId = std::move(known);
      }
    }
    messages[i].files = std::move(refs[i]);
  }
  co_return messages;
}

// Reads the page again once its uploads have finished and sends it once more, unless the
// connector was switched off meanwhile or the read fails (then it is only logged).
Awaitable<void> refreshPage(std::shared_ptr<DispatchContext> context, std::string taskId,
                            ConnectorKind kind, std::shared_ptr<MessageReader> reader, int limit) {
  if (!context->store->connectors()->isEnabled(kind)) {
    dispatcherLog().info(LogMessage() << logPublic(std::string(toWire(kind))) << " 已停用，不补发 "
                                      << logPublic(taskId) << " 的对话");
    co_return;
  }
  std::optional<TranscriptPage> page;
  std::exception_ptr failure;
  try {
    page = co_await reader->entries(taskId, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is passed on before the logging, so a cancelled refresh is not recorded as a
    // failed read.
    rethrowIfCancelled(failure);
    const std::string text = describe(failure);
    dispatcherLog().error(LogMessage()
                          << "补发 " << logPublic(taskId) << " 的对话失败："
                          << (containsPrivateDetail(failure) ? logPrivate(text) : logPublic(text)));
    co_return;
  }
  // The new page's hasPending is ignored: images still waiting now do not lead to a third send.
  CompletedPage completed = co_await completePage(context, std::move(page->entries), taskId);
  emitMessages(*context, taskId, std::move(completed.messages), page->hasMore);
}

} // namespace

Awaitable<CompletedPage> completePage(std::shared_ptr<DispatchContext> context,
                                      std::vector<TranscriptEntry> entries, std::string taskId) {
  // Passes a copy of the entries, because attachFileRefs still needs their path candidates
  // afterwards.
  ResolvedPage resolved = co_await resolveImages(context, entries);
  std::vector<Message> messages =
      co_await attachFileRefs(context, std::move(entries), std::move(resolved.messages), taskId);

  CompletedPage page;
  page.hasPending = resolved.hasPending;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message &message = messages[i];
    // A message stays if it has text, attachments or files, or if its upload is pending: an
    // image-only message with blank text is kept while it waits. Filtering comes last because it
    // shifts the indexes, and it can leave fewer messages than entries.
    if (resolved.pending[i] || !text::isBlank(message.text) ||
        (message.attachments && !message.attachments->empty()) ||
        (message.files && !message.files->empty())) {
      page.messages.push_back(message);
    }
  }
  co_return page;
}

void emitMessages(const DispatchContext &context, const std::string &taskId,
                  std::vector<Message> messages, bool hasMore) {
  TaskMessages page;
  page.taskId = taskId;
  page.agentId = "";
  page.messages = std::move(messages);
  page.hasMore = hasMore;
  // The time of sending, taken anew for each emission, so a refreshed page carries its own stamp.
  page.fetchedAt = context.nowText();
  context.store->emit(Event::makeTaskMessages(std::move(page)));
}

Awaitable<void> publishPage(std::shared_ptr<DispatchContext> context,
                            std::vector<TranscriptEntry> entries, bool hasMore, std::string taskId,
                            ConnectorKind kind, std::shared_ptr<MessageReader> reader, int limit) {
  CompletedPage page = co_await completePage(context, std::move(entries), taskId);
  // Sent before any waiting, so slow uploads do not hold back the text.
  emitMessages(*context, taskId, std::move(page.messages), hasMore);
  auto resolver = context->attachments;
  if (!page.hasPending || !resolver) {
    co_return;
  }
  // The waiting task holds the context only weakly, so pending uploads do not keep it alive; if it
  // is gone once they finish, nothing is sent again.
  std::weak_ptr<DispatchContext> weak = context;
  auto refresh = [weak, resolver, taskId, kind, reader, limit]() -> Awaitable<void> {
    co_await resolver->drainPending();
    if (auto shared = weak.lock()) {
      co_await refreshPage(shared, taskId, kind, reader, limit);
    }
  };
  context->tasks.spawn(context->executor, std::move(refresh), "transcript refresh");
}

} // namespace kestro::dispatch
