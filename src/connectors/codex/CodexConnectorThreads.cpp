// The Codex connector's table of live threads: registering and adopting threads, streamed agent
// text, publishing, live ownership, answered requests, eviction, and the models of threads and
// of the connector.

#include <algorithm>
#include <filesystem>

#include "async/Async.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexconnector");
  return log;
}

// The last path component, a trailing "/" dropped ("/a/b/" gives "b").
std::string lastComponent(const std::string &path) { return SessionFormatting::projectName(path); }

// A string that is not blank once trimmed; the untrimmed string.
std::optional<std::string> nonBlank(const JSONValue *value) {
  if (value == nullptr || value->stringValue() == nullptr || text::isBlank(*value->stringValue())) {
    return std::nullopt;
  }
  return *value->stringValue();
}

} // namespace

void CodexConnector::registerThread(const std::string &threadId, const std::string &projectPath,
                                    const std::string &title, TaskOrigin origin) {
  const WallTime time = now();
  LiveThread thread;
  // A known thread is copied and updated, so its status, origin, start time, ownership and pending
  // request survive a second registration. Only a new id joins the order list, which therefore
  // holds each id once and stays in order of first registration.
  if (const LiveThread *existing = find(threadId)) {
    thread = *existing;
  } else {
    order_.push_back(threadId);
    thread.status = TaskStatus::running;
    thread.origin = origin;
    thread.startedAt = time;
  }
  thread.threadId = threadId;
  thread.projectPath = projectPath;
  thread.projectName = lastComponent(projectPath);
  thread.title = title;
  thread.updatedAt = time;
  // A fresh registration drops a diagnosis left from before.
  thread.diagnosis.reset();
  threads_[threadId] = std::move(thread);
  // The thread just added is not owned yet and would itself be open to eviction, so it is named as
  // the one to keep.
  evictIfNeeded(threadId);
}

void CodexConnector::adopt(const std::string &threadId,
                           const std::optional<JSONValue> &resumeResponse) {
  // A thread already in the table takes only its folder and model from the response; title, origin
  // and last message stay. Without a response nothing changes.
  if (find(threadId) != nullptr) {
    if (resumeResponse) {
      if (const JSONValue *cwd = (*resumeResponse)["cwd"];
          cwd && cwd->stringValue() && !cwd->stringValue()->empty()) {
        const std::string path = *cwd->stringValue();
        change(threadId, [&](LiveThread &thread) {
          thread.projectPath = path;
          thread.projectName = lastComponent(path);
        });
      }
      applyModel(*resumeResponse, threadId);
    }
    return;
  }
  const std::optional<TaskRecord> stored = store_->task("codex:" + threadId);
  std::string projectPath;
  // The folder is taken from the first source that has one: the response's "cwd", its thread's
  // "cwd", the stored worktree, then the stored project path. It stays empty if none does.
  if (resumeResponse) {
    if (auto cwd = nonBlank((*resumeResponse)["cwd"])) {
      projectPath = *cwd;
    } else if (auto threadCwd = nonBlank(resumeResponse->path("thread", "cwd"))) {
      projectPath = *threadCwd;
    }
  }
  if (projectPath.empty() && stored) {
    projectPath = stored->worktreePath ? *stored->worktreePath : stored->projectPath;
  }
  std::string title;
  // A thread with no stored record counts as the desktop's, titled by its preview or else by the
  // folder name.
  TaskOrigin origin = TaskOrigin::desktop;
  if (stored) {
    title = stored->title;
    origin = stored->origin;
  } else {
    std::optional<std::string> preview;
    if (resumeResponse) {
      preview = nonBlank(resumeResponse->path("thread", "preview"));
    }
    title = preview ? text::prefix(oneLine(*preview), titleLimit) : lastComponent(projectPath);
  }
  registerThread(threadId, projectPath, title, origin);
  if (stored) {
    // Registration sets only the basics, so the rest of the record is copied afterwards. A start
    // time that cannot be parsed leaves the time of registration.
    change(threadId, [&](LiveThread &thread) {
      thread.lastMessage = stored->lastMessage;
      thread.model = stored->model;
      thread.effort = stored->effort;
      if (auto started = parseTimestamp(stored->startedAt)) {
        thread.startedAt = *started;
      }
    });
  }
  // Applied last, so that the model Codex reports now wins over the stored one.
  if (resumeResponse) {
    applyModel(*resumeResponse, threadId);
  }
}

void CodexConnector::accumulate(const std::string &threadId, const std::string &itemId,
                                const std::string &delta) {
  // Once the final answer is in, later streamed text must not replace it as the last message.
  if (const LiveThread *thread = find(threadId); thread && thread->hasFinalAnswer) {
    return;
  }
  std::string &buffer = messageBuffers_[threadId][itemId];
  // The limit is tested before appending, so one delta may carry the buffer past it; the prefix
  // below cuts what is shown. With a limit of 10, a buffer of 8 and a delta of 5, the buffer holds
  // 13 characters, 10 are shown, and later deltas are dropped.
  if (text::characterCount(buffer) >= messageLimit) {
    return;
  }
  buffer += delta;
  const std::string message = text::prefix(buffer, messageLimit);
  change(threadId, [&](LiveThread &thread) { thread.lastMessage = message; });
}

void CodexConnector::complete(const std::string &threadId, const CodexItem &item) {
  if (item.type != "agentMessage") {
    return;
  }
  // The finished item brings its whole text, so its streamed pieces are dropped even when that
  // text turns out blank.
  if (auto buffers = messageBuffers_.find(threadId); buffers != messageBuffers_.end()) {
    buffers->second.erase(item.id);
  }
  if (!item.text || text::isBlank(*item.text)) {
    return;
  }
  const JSONValue *phase = item.raw["phase"];
  const bool final = phase && phase->stringValue() && *phase->stringValue() == "final_answer";
  const LiveThread *thread = find(threadId);
  // A message that is not final cannot replace a final answer, while a later final one can.
  if (!final && thread && thread->hasFinalAnswer) {
    return;
  }
  const std::string message = text::prefix(*item.text, messageLimit);
  change(threadId, [&](LiveThread &edited) {
    edited.lastMessage = message;
    if (final) {
      edited.hasFinalAnswer = true;
    }
  });
}

void CodexConnector::applyModel(const JSONValue &result, const std::string &threadId) {
  const JSONValue *model = result["model"];
  if (model == nullptr) {
    model = result.path("thread", "model");
  }
  std::optional<std::string> usableModel;
  // An invalid or missing model id leaves the thread's current model as it is.
  if (model && model->stringValue() && ModelOption::isValidId(*model->stringValue())) {
    usableModel = *model->stringValue();
  }
  const JSONValue *effort = result["reasoningEffort"];
  if (effort == nullptr) {
    effort = result.path("thread", "reasoningEffort");
  }
  // An effort that is absent keeps the old value, but one that is present and unusable, such as
  // null, clears it. So a "reasoningEffort" of null resets "high" to none, and an answer without
  // the key leaves "high".
  const bool effortFound = effort != nullptr;
  std::optional<std::string> usableEffort;
  if (effort && effort->stringValue() && ModelOption::isValidEffort(*effort->stringValue())) {
    usableEffort = *effort->stringValue();
  }
  change(threadId, [&](LiveThread &thread) {
    if (usableModel) {
      thread.model = usableModel;
    }
    if (effortFound) {
      thread.effort = usableEffort;
    }
  });
}

void CodexConnector::publish(const std::string &threadId) {
  const LiveThread *thread = find(threadId);
  if (thread == nullptr) {
    return;
  }
  const std::string taskId = "codex:" + threadId;
  // The live claim is renewed before the record is written, so an owned thread's update reaches
  // the store under this connector's token.
  if (thread->owned) {
    store_->claimLive(taskId, liveOwnerToken_);
  }
  store_->upsert(record(*thread, ""), true);
}

void CodexConnector::claim(const std::string &threadId) {
  LiveThread *thread = find(threadId);
  if (thread == nullptr) {
    return;
  }
  thread->owned = true;
  // The edit itself is empty: ownership lives in the thread table, and the call is made for what
  // updateStatus does around the edit.
  updateStatus([](Status &) {});
  store_->claimLive("codex:" + threadId, liveOwnerToken_);
}

void CodexConnector::release(const std::string &threadId, bool relinquishControl) {
  LiveThread *thread = find(threadId);
  // Releasing twice, or releasing a thread that was never claimed, does nothing, and control is
  // then not given up either.
  if (thread == nullptr || !thread->owned) {
    return;
  }
  // Cleared before publishing, because publish claims the task again for any owned thread. The
  // store's claim is released only after that last record is written.
  thread->owned = false;
  updateStatus([](Status &) {});
  publish(threadId);
  store_->releaseLive("codex:" + threadId, liveOwnerToken_);
  if (relinquishControl) {
    server_->releaseControl(threadId);
  }
}

void CodexConnector::forgetPendingRequest(const std::string &threadId, const std::string &key) {
  const LiveThread *thread = find(threadId);
  // A key that is no longer the shown one means that another request took its place, and that one
  // must stay.
  if (thread == nullptr || thread->pendingKey != key) {
    return;
  }
  change(threadId, [](LiveThread &edited) {
    edited.pendingKey.reset();
    edited.pendingRequest.reset();
    if (edited.status == TaskStatus::waitingApproval || edited.status == TaskStatus::waitingInput) {
      edited.status = TaskStatus::running;
    }
  });
  // Another open request may take the freed place, so this comes before publishing.
  showWaitingRequest(threadId);
  publish(threadId);
}

void CodexConnector::evictIfNeeded(const std::string &keeping) {
  // Goes from the oldest registration on and skips owned threads and the one to keep. With a limit
  // of 3, an owned "a" and unowned "b", "c" and "d", keeping "d" evicts "b".
  while (order_.size() > maxTrackedThreads) {
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string &id) {
      if (id == keeping) {
        return false;
      }
      const LiveThread *thread = find(id);
      return thread == nullptr || !thread->owned;
    });
    // With nothing left to evict the table stays above its limit; an owned thread is never dropped
    // for space.
    if (victim == order_.end()) {
      return;
    }
    // Copied first, since the erase from the order list would destroy the string the iterator
    // points to.
    const std::string id = *victim;
    threads_.erase(id);
    messageBuffers_.erase(id);
    std::erase(order_, id);
  }
}

// ---- models -----------------------------------------------------------------------------------

Awaitable<void> CodexConnector::refreshModels() {
  auto self = shared_from_this();
  try {
    JSONValue::Object params{{"limit", 50}};
    JSONValue result = co_await request("model/list", std::move(params));
    const std::vector<ModelOption> options = modelOptions(result);
    const auto &registry = store_->connectors();
    // Clients get a new snapshot only when setModels returns true.
    if (registry && registry->setModels(options, ConnectorKind::codex)) {
      store_->broadcastSnapshot();
    }
  } catch (...) {
    // Cancellation goes on to the caller. Any other failure is only logged, and a failed request
    // leaves the earlier model list in force.
    rethrowIfCancelled(std::current_exception());
    logger().error(LogMessage() << "model/list 失败："
                                << logPublic(describeForUserOrLog(std::current_exception())));
  }
}

void CodexConnector::validate(const ModelSelection &selection,
                              const std::optional<std::string> &threadId) const {
  // No registry or no list yet means there is nothing to check against, and the selection passes.
  const auto &registry = store_->connectors();
  if (!registry) {
    return;
  }
  const std::optional<std::vector<ModelOption>> options = registry->models(ConnectorKind::codex);
  if (!options) {
    return;
  }
  auto option = [&](const std::optional<std::string> &id) -> const ModelOption * {
    if (!id) {
      return nullptr;
    }
    auto found = std::find_if(options->begin(), options->end(),
                              [&](const ModelOption &entry) { return entry.id == *id; });
    return found == options->end() ? nullptr : &*found;
  };
  std::optional<std::string> model;
  if (selection.model) {
    // A named model must be in the list, even when no effort comes with it.
    if (option(selection.model) == nullptr) {
      throw ConnectorError::refusal("Codex 没有「" + *selection.model + "」这个模型");
    }
    if (!selection.effort) {
      return;
    }
    model = selection.model;
  } else {
    if (!selection.effort) {
      return;
    }
    // For a thread that is not in the table the model stays unknown and the effort passes
    // unchecked; only a new task falls back to the first listed model.
    if (threadId) {
      const LiveThread *thread = find(*threadId);
      model = thread ? thread->model : std::nullopt;
    } else if (!options->empty()) {
      model = options->front().id;
    }
  }
  const ModelOption *chosen = option(model);
  if (chosen == nullptr) {
    return;
  }
  if (chosen->efforts && std::find(chosen->efforts->begin(), chosen->efforts->end(),
                                   *selection.effort) != chosen->efforts->end()) {
    return;
  }
  throw ConnectorError::refusal(chosen->displayName + " 不支持「" + *selection.effort +
                                "」这档思考强度");
}

} // namespace kestro::codex
