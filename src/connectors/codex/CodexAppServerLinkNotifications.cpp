// The app-server link's handling of the app-server's notifications and of its process exits:
// finding or adopting the thread a notification concerns, turn starts and ends, streamed agent
// text, resolved requests, deleted threads, and giving up every live task when the app-server
// ends.

#include <cmath>

#include "async/Async.hpp"
#include "connectors/codex/CodexAppServerLink.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

// The request-id key of a "requestId" value: "#" and a whole number, or "$" and a text.
std::optional<std::string> requestKey(const JSONValue *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto *textValue = value->stringValue()) {
    return "$" + *textValue;
  }
  if (auto number = value->intValue()) {
    return "#" + std::to_string(*number);
  }
  return std::nullopt;
}

} // namespace

// A thread this connector does not track yet, seen in a notification: with a shared desktop
// app-server it is adopted, from the started thread's own record or else from the server's
// answer to reading it (a failed read adopts it without one). Whether it is tracked now.
Awaitable<bool> CodexAppServerLink::adoptNotified(const std::string &threadId,
                                                  const CodexNotification &notification) {
  if (!sharedDesktop_) {
    co_return false;
  }
  std::optional<JSONValue> response;
  if (auto *started = std::get_if<CodexNotification::ThreadStarted>(&notification.value)) {
    const JSONValue *cwd = started->thread["cwd"];
    response =
        JSONValue::object({{"thread", started->thread}, {"cwd", cwd ? *cwd : JSONValue("")}});
  } else {
    try {
      JSONValue::Object params{{"threadId", threadId}, {"includeTurns", false}};
      response = co_await request("thread/read", std::move(params));
    } catch (const std::exception &error) {
      rethrowIfCancelled(error);
    }
  }
  threads_->adopt(threadId, response);
  const std::int64_t generation = server_->processGeneration();
  threads_->change(threadId,
                   [generation](LiveThread &thread) { thread.loadedGeneration = generation; });
  co_return threads_->find(threadId) != nullptr;
}

// A turn began: a desktop thread's model is read again, and the thread's current turn is this
// one, with no final answer or failure yet.
Awaitable<void> CodexAppServerLink::startTurn(const std::string &threadId,
                                              const std::string &turnId) {
  const LiveThread *thread = threads_->find(threadId);
  if (sharedDesktop_ && thread && thread->origin == TaskOrigin::desktop) {
    try {
      JSONValue::Object params{{"threadId", threadId}, {"includeTurns", false}};
      JSONValue result = co_await request("thread/read", std::move(params));
      threads_->applyModel(result, threadId);
    } catch (const std::exception &error) {
      rethrowIfCancelled(error);
    }
  }
  threads_->change(threadId, [&](LiveThread &edited) {
    if (turnId.empty()) {
      edited.currentTurnId.reset();
    } else {
      edited.currentTurnId = turnId;
    }
    edited.hasFinalAnswer = false;
    edited.diagnosis.reset();
  });
  threads_->claim(threadId);
}

Awaitable<void> CodexAppServerLink::apply(CodexNotification notification) {
  auto self = shared_from_this();
  auto *other = std::get_if<CodexNotification::Other>(&notification.value);

  // Deleted threads are forgotten and hidden, tracked or not.
  if (other && other->method == "thread/deleted") {
    if (const JSONValue *id = other->params["threadId"]; id && id->stringValue()) {
      const std::string threadId = *id->stringValue();
      threads_->remove(threadId);
      store_->hide("codex:" + threadId);
      co_return;
    }
  }
  if (std::holds_alternative<CodexNotification::ServerError>(notification.value)) {
    co_return;
  }
  const std::optional<std::string> found = notification.threadId();
  if (!found) {
    co_return;
  }
  const std::string threadId = *found;
  if (auto *itemStarted = std::get_if<CodexNotification::ItemStarted>(&notification.value)) {
    requests_->noteSubAgents(threadId, itemStarted->item);
  } else if (auto *itemDone = std::get_if<CodexNotification::ItemCompleted>(&notification.value)) {
    requests_->noteSubAgents(threadId, itemDone->item);
  }

  if (threads_->find(threadId) == nullptr) {
    if (const std::optional<std::string> owner = requests_->requestOwner(threadId)) {
      // A sub-agent's own progress stays off the task it works for; only the end of its
      // requests shown there reaches it.
      if (other && other->method == "serverRequest/resolved") {
        if (auto key = requestKey(other->params["requestId"])) {
          requests_->forgetPendingRequest(*owner, *key);
        }
      } else if (std::holds_alternative<CodexNotification::TurnCompleted>(notification.value)) {
        const LiveThread *parent = threads_->find(*owner);
        if (parent != nullptr && parent->pendingKey &&
            !server_->pendingServerRequest(*parent->pendingKey)) {
          const std::string key = *parent->pendingKey;
          requests_->forgetPendingRequest(*owner, key);
        }
      }
      co_return;
    }
    const bool adopted = co_await adoptNotified(threadId, notification);
    if (!adopted) {
      co_return;
    }
  }

  if (auto *turn = std::get_if<CodexNotification::TurnStarted>(&notification.value)) {
    const std::string turnId = turn->turnId;
    co_await startTurn(threadId, turnId);
  } else if (auto *ended = std::get_if<CodexNotification::TurnCompleted>(&notification.value)) {
    const std::string turnId = ended->turnId;
    threads_->forgetStreamedText(threadId);
    threads_->change(threadId, [&](LiveThread &edited) {
      if (turnId.empty() || edited.currentTurnId == turnId) {
        edited.currentTurnId.reset();
      }
      edited.phoneTurn = false;
      edited.pendingKey.reset();
      edited.pendingRequest.reset();
    });
  } else if (auto *delta = std::get_if<CodexNotification::AgentMessageDelta>(&notification.value)) {
    threads_->accumulate(threadId, delta->itemId, delta->delta);
  } else if (auto *itemStarted = std::get_if<CodexNotification::ItemStarted>(&notification.value)) {
    if (itemStarted->item.type == "agentMessage") {
      threads_->forgetStreamedItem(threadId, itemStarted->item.id);
    }
  } else if (auto *itemDone = std::get_if<CodexNotification::ItemCompleted>(&notification.value)) {
    threads_->complete(threadId, itemDone->item);
  } else if (other && other->method == "serverRequest/resolved") {
    if (auto key = requestKey(other->params["requestId"])) {
      requests_->forgetPendingRequest(threadId, *key);
    }
  }

  if (auto status = notification.statusTransition()) {
    const TaskStatus next = *status;
    // The app-server reports its thread idle just before the turn's end; the turn's end says how
    // it ended, so an idle thread with its turn still open keeps its status until then.
    const bool idleBeforeTurnEnd =
        next == TaskStatus::idle &&
        std::holds_alternative<CodexNotification::ThreadStatusChanged>(notification.value) &&
        threads_->find(threadId) != nullptr && threads_->find(threadId)->currentTurnId.has_value();
    if (!idleBeforeTurnEnd) {
      threads_->change(threadId, [next](LiveThread &edited) { edited.status = next; });
    }
  }

  if (auto *ended = std::get_if<CodexNotification::TurnCompleted>(&notification.value)) {
    const bool failed = ended->status == CodexTurnStatus(CodexTurnState::failed);
    const std::optional<FailureDiagnosis> found =
        failed ? CodexLiveThreads::diagnosis(ended->errorInfo) : std::nullopt;
    const std::optional<std::string> error = ended->error;
    threads_->change(threadId, [&](LiveThread &edited) {
      edited.diagnosis = found;
      if (failed && error && !error->empty()) {
        edited.lastMessage = text::prefix(*error, CodexLiveThreads::messageLimit);
      }
    });
  }

  if (std::holds_alternative<CodexNotification::TurnCompleted>(notification.value)) {
    // A sub-agent may go on asking after the turn that spawned it has ended.
    requests_->showWaitingRequest(threadId);
  }
  threads_->publish(threadId);

  if (std::holds_alternative<CodexNotification::TurnCompleted>(notification.value) &&
      threads_->release(threadId)) {
    server_->releaseControl(threadId);
  }
}

Awaitable<void> CodexAppServerLink::handleProcessExit() {
  auto self = shared_from_this();
  threads_->forgetAllStreamedText();
  const std::vector<std::string> ids = threads_->ids();
  for (const auto &id : ids) {
    threads_->change(id, [](LiveThread &thread) {
      thread.pendingKey.reset();
      thread.pendingRequest.reset();
      thread.currentTurnId.reset();
      thread.loadedGeneration.reset();
      thread.phoneTurn = false;
    });
    threads_->release(id);
  }
  co_return;
}

} // namespace kestro::codex
