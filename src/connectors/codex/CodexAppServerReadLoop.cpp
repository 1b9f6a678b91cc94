// The input side of the app-server client: the read loop that cuts the process's output into
// lines, the classification of each line, the client's own reactions to notifications, the
// table of threads the host drives, and their resumption on the next process after a crash.
#include "connectors/codex/CodexAppServer.hpp"

#include <algorithm>
#include <type_traits>

#include "connectors/codex/CodexAppServerInternal.hpp"
#include "connectors/codex/CodexTexts.hpp"
#include "util/Overloaded.hpp"

namespace kestro::codex {

namespace {

using detail::appServerLog;

} // namespace

// ---- read loop -------------------------------------------------------------------------------

Awaitable<void> CodexAppServer::runReadLoop(std::weak_ptr<CodexAppServer> weak,
                                            std::shared_ptr<Live> live) {
  // Bytes after the last line feed wait here for the next read, because a chunk may end anywhere
  // in a line. Chunks "ab" and "c\nde" give the line "abc" and leave "de" in the buffer.
  std::string buffer;
  // Set while the rest of an overlong line is skipped, up to and including its line feed.
  bool discarding = false;
  for (;;) {
    std::optional<std::string> chunk;
    // A coroutine may not await inside a catch handler, so the exception is kept and the awaits of
    // exit handling run after the try block.
    std::exception_ptr failure;
    try {
      auto read = live->handle->readStdout();
      chunk = co_await std::move(read);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isCancellation(failure)) {
      // A cancelled coroutine cannot wait any more: exit handling runs on its own.
      if (auto self = weak.lock()) {
        // The task holds only a weak reference to the client, so queued exit handling does not
        // keep it alive; if the client is gone by then, the task does nothing.
        auto handle = [weak, live]() -> Awaitable<void> {
          if (auto owner = weak.lock()) {
            co_await owner->handleExit(live);
          }
        };
        self->tasks_.spawn(self->executor_, std::move(handle), "codex exit");
      }
      co_return;
    }
    // An empty chunk value means the output has ended. It takes the same path as a failed read,
    // except that only the failure is logged.
    if (failure || !chunk) {
      if (failure) {
        appServerLog().error(LogMessage() << "读 Codex stdout 失败："
                                          << logPublic(describeForUserOrLog(failure)));
      }
      if (auto self = weak.lock()) {
        co_await self->handleExit(live);
      }
      co_return;
    }

    // The strong reference is taken after the read and released at the end of each pass, so a loop
    // that is waiting for output does not keep the client alive.
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    if (self->live_ != live) {
      // Output of a process that was stopped meanwhile; its loop is being cancelled.
      continue;
    }
    std::string_view data = *chunk;
    // A chunk without a line feed still belongs to the overlong line and is dropped whole.
    // Otherwise reading starts again right after the line feed: "xx\n{" leaves "{".
    if (discarding) {
      const auto newline = data.find('\n');
      if (newline == std::string_view::npos) {
        continue;
      }
      data.remove_prefix(newline + 1);
      discarding = false;
    }
    // What the buffer already holds contains no line feed, so the search starts at the new bytes.
    // Starting from zero would scan a long unfinished line again with every chunk.
    const std::size_t scanFrom = buffer.size();
    buffer.append(data);
    std::size_t lineStart = 0;
    for (auto newline = buffer.find('\n', scanFrom); newline != std::string::npos;
         newline = buffer.find('\n', lineStart)) {
      // The view points into the buffer and holds only during this call. The consumed lines are
      // therefore erased once, after the loop, and not one by one.
      self->ingest(std::string_view(buffer).substr(lineStart, newline - lineStart));
      lineStart = newline + 1;
    }
    buffer.erase(0, lineStart);
    // Complete lines are gone by now, so the limit measures only the unfinished remainder. A
    // remainder of exactly the limit is still kept.
    if (static_cast<std::int64_t>(buffer.size()) > self->configuration_.maxLineBytes) {
      appServerLog().error(LogMessage() << "Codex 单行超过 " << self->configuration_.maxLineBytes
                                        << " 字节，丢弃");
      buffer.clear();
      // Clearing alone keeps the capacity, so this asks for the memory of the overlong line to be
      // given back.
      buffer.shrink_to_fit();
      discarding = true;
    }
  }
}

// Handles one line without its line feed. A trailing carriage return is cut off, and lines that
// are then empty are ignored.
void CodexAppServer::ingest(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    return;
  }
  auto message = CodexIncomingMessage::fromLine(line);
  // A line that cannot be parsed is skipped and the loop goes on; the log gets its size, not its
  // content.
  if (!message) {
    appServerLog().warning(LogMessage() << "无法解析的 Codex 行，" << line.size() << "B");
    return;
  }
  // The description has to be logged before the visit below, which moves parts out of the message.
  appServerLog().debug(LogMessage() << "← " << logPublic(message->logDescription()) << " "
                                    << line.size() << "B");
  // Responses and failures settle the entry that perform stored under the same id. Requests go
  // into the table that respond answers from, and notifications go to dispatch.
  std::visit(Overloaded{
                 [&](CodexIncomingMessage::Response &response) {
                   resolve(response.id, std::move(response.result));
                 },
                 [&](CodexIncomingMessage::Failure &failure) {
                   std::string text(texts::serverErrorPrefix);
                   text.append(std::to_string(failure.code)).append("：").append(failure.message);
                   resolve(failure.id,
                           CodexAppServerError(CodexAppServerError::Reason::server(failure.code),
                                               std::move(text)));
                 },
                 [&](CodexIncomingMessage::Request &request) {
                   surface(std::move(request.id), std::move(request.method),
                           std::move(request.params));
                 },
                 [&](CodexIncomingMessage::Notification &notification) {
                   dispatch(notification.method, notification.params);
                 },
             },
             message->value);
}

// Brings the client's own tables up to date first and publishes the notification last, so the
// event goes out when the tables already reflect it.
void CodexAppServer::dispatch(const std::string &method, const JSONValue &params) {
  if (method == "serverRequest/resolved") {
    // Answered elsewhere (or withdrawn): no longer ours to answer.
    if (const JSONValue *requestId = params["requestId"]) {
      // The id may be a number or a string. The key is rebuilt through CodexRequestId so that it
      // matches the one the request was stored under; an id of another type is ignored.
      if (auto number = requestId->intValue()) {
        dropServerRequest(CodexRequestId::number(*number).key());
      } else if (const std::string *text = requestId->stringValue()) {
        dropServerRequest(CodexRequestId::text(*text).key());
      }
    }
  }
  CodexNotification notification = CodexNotification::make(method, params);
  std::visit(
      Overloaded{
          [&](const CodexNotification::ThreadStatusChanged &changed) {
            switch (changed.status.value()) {
            case CodexThreadState::active:
              touchThread(changed.threadId, std::nullopt, true);
              break;
            case CodexThreadState::notLoaded:
            case CodexThreadState::idle:
            case CodexThreadState::systemError:
              touchThread(changed.threadId, std::nullopt, false);
              break;
            // A status this client does not know says nothing about running, so the thread's entry
            // stays as it is.
            case CodexThreadState::unknown:
              break;
            }
          },
          [&](const CodexNotification::TurnStarted &started) {
            touchThread(started.threadId, std::nullopt, true);
          },
          [&](const CodexNotification::TurnCompleted &completed) {
            touchThread(completed.threadId, std::nullopt, false);
            // An empty turn id becomes no turn id, and discardServerRequests then takes the
            // requests of every turn of the thread.
            std::optional<std::string_view> turnId;
            if (!completed.turnId.empty()) {
              turnId = completed.turnId;
            }
            discardServerRequests(completed.threadId, turnId);
          },
          [&](const CodexNotification::ItemStarted &started) { cacheFileChanges(started.item); },
          [&](const CodexNotification::ItemCompleted &completed) {
            // Replaces the changes stored when the item started. If the completed item lists none,
            // the earlier ones stay.
            cacheFileChanges(completed.item);
          },
          [](const auto &) {},
      },
      notification.value);
  publish({CodexAppServerEvent::Notification{std::move(notification)}});
}

// ---- thread table ----------------------------------------------------------------------------

void CodexAppServer::touchThread(const std::string &threadId, std::optional<bool> controlled,
                                 std::optional<bool> running) {
  // An existing entry is kept, and an argument without a value leaves its flag unchanged, so
  // control and running state can be set independently.
  auto [entry, added] = threads_.try_emplace(threadId);
  if (controlled) {
    entry->second.controlled = *controlled;
  }
  if (running) {
    entry->second.running = *running;
  }
  // The order records when a thread was first added. Touching it again does not move it back, so
  // eviction goes by first appearance and not by last use.
  if (added) {
    threadOrder_.push_back(threadId);
  }
  // Uncontrolled threads go oldest first; controlled ones and the one just touched stay.
  while (threadOrder_.size() > maxTrackedThreads) {
    auto victim = std::find_if(threadOrder_.begin(), threadOrder_.end(), [&](const auto &id) {
      if (id == threadId) {
        return false;
      }
      auto found = threads_.find(id);
      return found == threads_.end() || !found->second.controlled;
    });
    // With nothing left to evict the table stays above its limit, since dropping a controlled
    // thread would lose the record that the host drives it.
    if (victim == threadOrder_.end()) {
      return;
    }
    // A copy, because erasing from the order would destroy the string the iterator refers to.
    const std::string evicted = *victim;
    threads_.erase(evicted);
    std::erase(threadOrder_, evicted);
  }
}

void CodexAppServer::markControlled(const std::string &threadId) {
  touchThread(threadId, true, std::nullopt);
}

void CodexAppServer::releaseControl(const std::string &threadId) {
  auto found = threads_.find(threadId);
  if (found == threads_.end()) {
    return;
  }
  // The entry stays in the table but may now be evicted. The id also leaves the pending
  // resumptions, so a later resumeControlledThreads does not pick it up.
  found->second.controlled = false;
  std::erase(pendingResumes_, threadId);
}

std::vector<std::string> CodexAppServer::controlledThreads() const {
  std::vector<std::string> controlled;
  for (const auto &id : threadOrder_) {
    if (auto found = threads_.find(id); found != threads_.end() && found->second.controlled) {
      controlled.push_back(id);
    }
  }
  return controlled;
}

std::vector<std::string> CodexAppServer::runningControlledThreads() const {
  std::vector<std::string> running;
  for (const auto &id : threadOrder_) {
    if (auto found = threads_.find(id);
        found != threads_.end() && found->second.controlled && found->second.running) {
      running.push_back(id);
    }
  }
  return running;
}

// ---- resumption after a restart --------------------------------------------------------------

Awaitable<void> CodexAppServer::resumeControlledThreads(std::weak_ptr<CodexAppServer> weak,
                                                        std::shared_ptr<Live> live) {
  std::vector<std::string> threadIds;
  {
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    // Taking the list empties it, so a second call finds nothing to resume.
    threadIds = std::exchange(self->pendingResumes_, {});
    if (threadIds.empty()) {
      co_return;
    }
    appServerLog().info(LogMessage() << "重启后 resume " << threadIds.size() << " 个线程");
    self->publish({CodexAppServerEvent::ResumingAfterRestart{threadIds}});
  }
  for (std::size_t index = 0; index < threadIds.size(); ++index) {
    const std::string threadId = threadIds[index];
    // Threads are resumed one after another, and each pass checks again that the client exists and
    // still runs the same process, since either can change during the await.
    auto self = weak.lock();
    if (!self || self->live_ != live) {
      co_return; // the rest is abandoned with its process
    }
    // perform is called directly, bound to the given process. It does none of what request does
    // beforehand, so marking the thread and leaving out the turns happen here.
    self->markControlled(threadId);
    std::string method = "thread/resume";
    std::optional<JSONValue> params =
        JSONValue::object({{"threadId", threadId}, {"excludeTurns", true}});
    const Duration timeout = self->configuration_.requestTimeout;
    std::exception_ptr failure;
    try {
      co_await self->perform(std::move(method), std::move(params), timeout, live);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancellation(failure)) {
        co_return;
      }
      // One thread that fails to resume does not stop the others; only cancellation ends the loop
      // early.
      appServerLog().error(LogMessage()
                           << "thread/resume 失败：" << logPublic(describeForUserOrLog(failure)));
    }
  }
}

} // namespace kestro::codex
