#pragma once

// The threads the Codex connector follows (the live threads): what is kept of each thread, the
// agent text streamed into it, its task record in the task store and the live claim on it.
//
// Every edit of a live thread goes through `change`: the task record is built before and after
// the edit, and `updatedAt` moves only when the two differ. Publishing is a separate step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

class CodexLiveThreads {
public:
  static constexpr std::size_t titleLimit = 80;
  static constexpr std::size_t messageLimit = 500;
  static constexpr std::size_t maxTrackedThreads = 256;

  // One thread the connector follows.
  struct LiveThread {
    std::string threadId;
    std::string projectPath;
    std::string projectName;
    std::string title;
    TaskStatus status = TaskStatus::running;
    std::optional<std::string> lastMessage;
    std::optional<PendingRequest> pendingRequest;
    TaskOrigin origin = TaskOrigin::watch;
    WallTime startedAt{};
    WallTime updatedAt{};
    std::optional<std::string> pendingKey;
    std::optional<std::string> currentTurnId;
    std::optional<std::int64_t> loadedGeneration;
    bool owned = false;
    bool hasFinalAnswer = false;
    std::optional<FailureDiagnosis> diagnosis;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool phoneTurn = false;

    bool operator==(const LiveThread &) const = default;
  };

  // Called after a thread's live ownership changed, before the store hears of it.
  using OwnershipObserver = std::function<void()>;

  CodexLiveThreads(std::shared_ptr<TaskStore> store, std::shared_ptr<Clock> clock);
  CodexLiveThreads(const CodexLiveThreads &) = delete;
  CodexLiveThreads &operator=(const CodexLiveThreads &) = delete;

  void observeOwnership(OwnershipObserver observer) { ownershipChanged_ = std::move(observer); }

  // ---- pure translations ----------------------------------------------------------------------
  static TaskRecord record(const LiveThread &thread, const std::string &agentId);
  // The thread id of a task id ("codex:<id>" or a bare id); throws ConnectorError.
  static std::string nativeId(std::string_view taskId);
  static std::optional<FailureDiagnosis> diagnosis(const std::optional<std::string> &errorInfo);
  // Words joined by single spaces.
  static std::string oneLine(std::string_view text);

  // ---- the table ------------------------------------------------------------------------------
  const LiveThread *find(const std::string &threadId) const;
  // The tracked thread ids, oldest first.
  const std::vector<std::string> &ids() const { return order_; }
  std::int64_t ownedCount() const;
  // The change rule: edits a tracked thread, moving updatedAt only when its record changes.
  void change(const std::string &threadId, const std::function<void(LiveThread &)> &edit);
  void registerThread(const std::string &threadId, const std::string &projectPath,
                      const std::string &title, TaskOrigin origin);
  // Tracks a thread seen on the app-server (or updates a tracked one from its resume answer),
  // from its stored task where there is one.
  void adopt(const std::string &threadId, const std::optional<JSONValue> &resumeResponse);
  void applyModel(const JSONValue &result, const std::string &threadId);
  // Forgets the thread, ending its live claim.
  void remove(const std::string &threadId);
  // Forgets every thread, without ending any claim.
  void clear();

  // ---- streamed agent text --------------------------------------------------------------------
  void accumulate(const std::string &threadId, const std::string &itemId, const std::string &delta);
  void complete(const std::string &threadId, const CodexItem &item);
  void forgetStreamedText(const std::string &threadId);
  void forgetStreamedItem(const std::string &threadId, const std::string &itemId);
  void forgetAllStreamedText();

  // ---- the store ------------------------------------------------------------------------------
  void publish(const std::string &threadId);
  void claim(const std::string &threadId);
  // Ends the live claim on the thread and publishes it; false when it held none.
  bool release(const std::string &threadId);

private:
  LiveThread *tracked(const std::string &threadId);
  WallTime now() const { return clock_->wallNow(); }
  void evictIfNeeded(const std::string &keeping);

  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<Clock> clock_;
  OwnershipObserver ownershipChanged_;
  std::map<std::string, LiveThread> threads_;
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, std::string>> messageBuffers_;
  // Marks the live claims this table holds, so that only it ends them: a command about a live
  // thread that fails in the dispatcher does not end the thread's turn.
  const UUID liveOwnerToken_ = UUID::random();
};

} // namespace kestro::codex
