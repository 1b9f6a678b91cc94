// The live threads of the Codex connector: registering and adopting threads, the change rule,
// streamed agent text, publishing, live ownership, eviction, and the pure translations of a
// thread (its task record, task ids, failure diagnoses).

#include <algorithm>
#include <filesystem>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/codex/CodexLiveThreads.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

// `record` and `nativeId` use this constant, while the store calls further down spell out the same
// "codex:". The two must stay equal, or claims and records would land under different ids.
constexpr std::string_view taskPrefix = "codex:";

// The last path component, a trailing "/" dropped ("/a/b/" gives "b").
std::string lastComponent(const std::string &path) { return SessionFormatting::projectName(path); }

// A string that is not blank once trimmed; the untrimmed string.
std::optional<std::string> nonBlank(const JSONValue *value) {
  // A missing value, a value that is not a string and a blank string all count as absent, which
  // lets callers move on to their next fallback.
  if (value == nullptr || value->stringValue() == nullptr || text::isBlank(*value->stringValue())) {
    return std::nullopt;
  }
  return *value->stringValue();
}

} // namespace

CodexLiveThreads::CodexLiveThreads(std::shared_ptr<TaskStore> store, std::shared_ptr<Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

// ---- pure translations ----------------------------------------------------------------------

TaskRecord CodexLiveThreads::record(const LiveThread &thread, const std::string &agentId) {
  TaskRecord out;
  out.id = std::string(taskPrefix) + thread.threadId;
  out.agentId = agentId;
  out.source = TaskSource::codex;
  out.title = thread.title;
  out.projectPath = thread.projectPath;
  out.projectName = thread.projectName;
  out.status = thread.status;
  out.lastMessage = thread.lastMessage;
  out.pendingRequest = thread.pendingRequest;
  out.origin = thread.origin;
  out.controllable = true;
  out.startedAt = ProtocolJSON::timestamp(thread.startedAt);
  out.updatedAt = ProtocolJSON::timestamp(thread.updatedAt);
  out.model = thread.model;
  out.effort = thread.effort;
  // A diagnosis kept from an earlier failure stays out of the record while the thread has another
  // status, so it does not count as a change in `change` either.
  if (thread.status == TaskStatus::failed) {
    out.diagnosis = thread.diagnosis;
  }
  return out;
}

// Accepts an id with or without the prefix: "codex:abc" and "abc" both give "abc". "codex:" leaves
// nothing and "other:abc" still holds a colon, so both are refused.
std::string CodexLiveThreads::nativeId(std::string_view taskId) {
  std::string_view rest = taskId;
  if (rest.starts_with(taskPrefix)) {
    rest.remove_prefix(taskPrefix.size());
  }
  if (rest.empty() || rest.find(':') != std::string_view::npos) {
    throw ConnectorError::refusal("不是 Codex 的任务 id：" + std::string(taskId));
  }
  return std::string(rest);
}

// Usage and rate limits share one diagnosis. An unknown code gives none, so no cause is claimed
// that the error did not name.
std::optional<FailureDiagnosis>
CodexLiveThreads::diagnosis(const std::optional<std::string> &errorInfo) {
  if (!errorInfo) {
    return std::nullopt;
  }
  if (*errorInfo == "unauthorized") {
    return FailureDiagnosis::signInExpired();
  }
  if (*errorInfo == "usageLimitExceeded" || *errorInfo == "rateLimitExceeded") {
    return FailureDiagnosis::usageLimit(std::nullopt);
  }
  return std::nullopt;
}

// Collapses each run of white space to one space and drops it at both ends: "  a\n\tb " becomes "a
// b".
std::string CodexLiveThreads::oneLine(std::string_view input) {
  std::vector<std::string> words;
  std::string word;
  std::size_t at = 0;
  while (at < input.size()) {
    auto point = text::codePointAt(input, at);
    // A byte that does not decode counts as one byte of the current word, so the loop keeps
    // advancing and no input is lost.
    std::size_t length = point ? point->length : 1;
    if (point && text::isWhiteSpace(point->value)) {
      if (!word.empty()) {
        words.push_back(std::move(word));
        // A moved-from string has no guaranteed content, so it is emptied before the next word is
        // collected.
        word.clear();
      }
    } else {
      word.append(input.substr(at, length));
    }
    at += length;
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return text::joined(words, ' ');
}

// ---- the table --------------------------------------------------------------------------------

CodexLiveThreads::LiveThread *CodexLiveThreads::tracked(const std::string &threadId) {
  auto found = threads_.find(threadId);
  return found == threads_.end() ? nullptr : &found->second;
}

// The pointer refers into the table and must not be kept past a call that can remove or evict the
// thread.
const CodexLiveThreads::LiveThread *CodexLiveThreads::find(const std::string &threadId) const {
  auto found = threads_.find(threadId);
  return found == threads_.end() ? nullptr : &found->second;
}

std::int64_t CodexLiveThreads::ownedCount() const {
  return static_cast<std::int64_t>(
      std::count_if(order_.begin(), order_.end(), [this](const std::string &id) {
        const LiveThread *thread = find(id);
        return thread != nullptr && thread->owned;
      }));
}

void CodexLiveThreads::change(const std::string &threadId,
                              const std::function<void(LiveThread &)> &edit) {
  LiveThread *thread = tracked(threadId);
  if (thread == nullptr) {
    return;
  }
  // The records before and after the edit are compared, and only a visible difference moves
  // `updatedAt`. Setting `hasFinalAnswer` alone, for example, does not, since the record does not
  // carry it.
  const TaskRecord before = record(*thread, "");
  // The edit works on a copy, so one that throws leaves the tracked thread as it was.
  LiveThread copy = *thread;
  edit(copy);
  if (record(copy, "") != before) {
    copy.updatedAt = now();
  }
  *thread = std::move(copy);
}

void CodexLiveThreads::remove(const std::string &threadId) {
  // The ownership flag has to be read before the entry is erased, because it decides whether the
  // store still holds a claim to give back.
  if (const LiveThread *thread = find(threadId); thread && thread->owned) {
    store_->releaseLive("codex:" + threadId, liveOwnerToken_);
  }
  threads_.erase(threadId);
  std::erase(order_, threadId);
}

void CodexLiveThreads::clear() {
  threads_.clear();
  order_.clear();
  messageBuffers_.clear();
}

void CodexLiveThreads::registerThread(const std::string &threadId, const std::string &projectPath,
                                      const std::string &title, TaskOrigin origin) {
  const WallTime time = now();
  LiveThread thread;
  // A thread already tracked keeps its status, origin, start time, last message and place in
  // `order_`; only a new one starts as running and joins the end. Path, title and update time are
  // replaced either way.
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
  thread.diagnosis.reset();
  threads_[threadId] = std::move(thread);
  // Runs after the insertion and names this thread, so that making room cannot throw out the one
  // just registered.
  evictIfNeeded(threadId);
}

void CodexLiveThreads::adopt(const std::string &threadId,
                             const std::optional<JSONValue> &resumeResponse) {
  // For a tracked thread only the folder and model are refreshed from the response; its title,
  // message and start time stay. The rebuild from the store below is for threads not in the table.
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
  if (resumeResponse) {
    if (auto cwd = nonBlank((*resumeResponse)["cwd"])) {
      // The folder is taken from the first source that has one: the response's `cwd`, its
      // `thread.cwd`, the stored worktree, then the stored project path. If none has, it stays
      // empty.
      projectPath = *cwd;
    } else if (auto threadCwd = nonBlank(resumeResponse->path("thread", "cwd"))) {
      projectPath = *threadCwd;
    }
  }
  if (projectPath.empty() && stored) {
    projectPath = stored->worktreePath ? *stored->worktreePath : stored->projectPath;
  }
  std::string title;
  TaskOrigin origin = TaskOrigin::desktop;
  if (stored) {
    title = stored->title;
    origin = stored->origin;
  } else {
    std::optional<std::string> preview;
    if (resumeResponse) {
      preview = nonBlank(resumeResponse->path("thread", "preview"));
    }
    // With no stored title the first choice is the preview, flattened to one line and cut to
    // `titleLimit`; the folder name is the fallback.
    title = preview ? text::prefix(oneLine(*preview), titleLimit) : lastComponent(projectPath);
  }
  registerThread(threadId, projectPath, title, origin);
  if (stored) {
    // Follows the registration because `change` ignores threads that are not in the table. The
    // stored status is not restored, so the thread counts as running.
    change(threadId, [&](LiveThread &thread) {
      thread.lastMessage = stored->lastMessage;
      thread.model = stored->model;
      thread.effort = stored->effort;
      // A stored time that cannot be parsed leaves the start time set by the registration.
      if (auto started = parseTimestamp(stored->startedAt)) {
        thread.startedAt = *started;
      }
    });
  }
  // Applied last, so a usable model in the response wins over the stored one.
  if (resumeResponse) {
    applyModel(*resumeResponse, threadId);
  }
}

void CodexLiveThreads::accumulate(const std::string &threadId, const std::string &itemId,
                                  const std::string &delta) {
  // Once the final answer is in, late fragments of other messages must not overwrite it.
  if (const LiveThread *thread = find(threadId); thread && thread->hasFinalAnswer) {
    return;
  }
  std::string &buffer = messageBuffers_[threadId][itemId];
  // The buffer may pass the limit by part of one delta, as the test comes before the append; the
  // prefix below cuts what is shown. Once the limit is reached, further deltas are ignored, which
  // bounds the memory.
  if (text::characterCount(buffer) >= messageLimit) {
    return;
  }
  buffer += delta;
  const std::string message = text::prefix(buffer, messageLimit);
  change(threadId, [&](LiveThread &thread) { thread.lastMessage = message; });
}

void CodexLiveThreads::complete(const std::string &threadId, const CodexItem &item) {
  if (item.type != "agentMessage") {
    return;
  }
  if (auto buffers = messageBuffers_.find(threadId); buffers != messageBuffers_.end()) {
    // The streamed pieces are dropped even when the finished item has no usable text;
    // `lastMessage` then keeps what was streamed.
    buffers->second.erase(item.id);
  }
  if (!item.text || text::isBlank(*item.text)) {
    return;
  }
  const JSONValue *phase = item.raw["phase"];
  const bool final = phase && phase->stringValue() && *phase->stringValue() == "final_answer";
  const LiveThread *thread = find(threadId);
  // An ordinary message arriving after the final answer is ignored, but another final answer still
  // replaces the first.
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

void CodexLiveThreads::forgetStreamedText(const std::string &threadId) {
  messageBuffers_.erase(threadId);
}

void CodexLiveThreads::forgetStreamedItem(const std::string &threadId, const std::string &itemId) {
  if (auto buffers = messageBuffers_.find(threadId); buffers != messageBuffers_.end()) {
    buffers->second.erase(itemId);
  }
}

void CodexLiveThreads::forgetAllStreamedText() { messageBuffers_.clear(); }

void CodexLiveThreads::applyModel(const JSONValue &result, const std::string &threadId) {
  const JSONValue *model = result["model"];
  if (model == nullptr) {
    model = result.path("thread", "model");
  }
  std::optional<std::string> usableModel;
  if (model && model->stringValue() && ModelOption::isValidId(*model->stringValue())) {
    usableModel = *model->stringValue();
  }
  const JSONValue *effort = result["reasoningEffort"];
  if (effort == nullptr) {
    effort = result.path("thread", "reasoningEffort");
  }
  // Presence is remembered apart from validity. An effort that is present but unusable, such as a
  // number, clears the old one, while a missing key leaves it alone. An unusable model never
  // clears the known one.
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

void CodexLiveThreads::publish(const std::string &threadId) {
  const LiveThread *thread = find(threadId);
  if (thread == nullptr) {
    return;
  }
  const std::string taskId = "codex:" + threadId;
  // The claim is made again before the write, so an owned thread's record goes in with its claim
  // in place.
  if (thread->owned) {
    store_->claimLive(taskId, liveOwnerToken_);
  }
  store_->upsert(record(*thread, ""), true);
}

void CodexLiveThreads::claim(const std::string &threadId) {
  LiveThread *thread = tracked(threadId);
  if (thread == nullptr) {
    return;
  }
  // The flag is set before the callback runs, so a callback that asks for `ownedCount` already
  // sees this thread.
  thread->owned = true;
  if (ownershipChanged_) {
    ownershipChanged_();
  }
  store_->claimLive("codex:" + threadId, liveOwnerToken_);
}

bool CodexLiveThreads::release(const std::string &threadId) {
  LiveThread *thread = tracked(threadId);
  // False means there was nothing to release, either because the thread is unknown or because it
  // was not owned; nothing is published then.
  if (thread == nullptr || !thread->owned) {
    return false;
  }
  // Must come before `publish`, which would otherwise claim the thread again. The store's claim is
  // given up last, after the final record has been written under it.
  thread->owned = false;
  if (ownershipChanged_) {
    ownershipChanged_();
  }
  publish(threadId);
  store_->releaseLive("codex:" + threadId, liveOwnerToken_);
  return true;
}

void CodexLiveThreads::evictIfNeeded(const std::string &keeping) {
  while (order_.size() > maxTrackedThreads) {
    // New threads join the end of `order_`, so this finds the one tracked longest that is neither
    // owned nor the one to keep. No store claim needs releasing, because owned threads are passed
    // over.
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string &id) {
      if (id == keeping) {
        return false;
      }
      const LiveThread *thread = find(id);
      return thread == nullptr || !thread->owned;
    });
    // When all the others are owned the table stays above its limit, as live threads matter more
    // than the bound.
    if (victim == order_.end()) {
      return;
    }
    // Copied, because erasing from `order_` would destroy the very string the iterator refers to
    // while it is still being compared.
    const std::string id = *victim;
    threads_.erase(id);
    messageBuffers_.erase(id);
    std::erase(order_, id);
  }
}

} // namespace kestro::codex
