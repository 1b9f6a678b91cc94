#pragma once

// The table of the Claude Code sessions the connector knows, each one task on the phone. Every
// change to a session goes through `apply`, and every change reaches the task store through
// `publish`, which writes the whole table in one pass (the store's operations do not suspend,
// so passes never interleave). A session replaced by a newer one, or discarded, is superseded:
// changes for it are ignored.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudeModelOffer.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/claude/ClaudeTitleSource.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class ClaudeSessionTable {
public:
  using TitleSource = ClaudeTitleSource;

  struct Session {
    std::string sessionId;
    std::string projectPath;
    std::string title;
    TitleSource titleSource = TitleSource::placeholder;
    TaskStatus status = TaskStatus::running;
    TaskOrigin origin = TaskOrigin::desktop;
    std::optional<std::string> lastMessage;
    std::optional<PendingRequest> pendingRequest;
    std::string startedAt;
    std::string updatedAt;
    std::optional<std::string> transcriptPath;
    std::optional<WallTime> turnStartedAt;
    std::optional<std::string> model;
    std::optional<std::string> chosenModel;
    std::optional<std::string> chosenEffort;
    std::optional<FailureDiagnosis> failureDiagnosis;

    // Any status but `failed` clears the diagnosis.
    void setStatus(TaskStatus next);
    bool isMidTurn() const {
      return status == TaskStatus::running || status == TaskStatus::waitingApproval;
    }
    bool operator==(const Session &) const = default;
  };
  using Map = std::map<std::string, Session>;
  using Change = std::function<void(Session &, const ClaudeHookEvent &)>;
  // What the owner does after every change `apply` made (titles, the turn-end check).
  using Applied = std::function<void(const ClaudeHookEvent &)>;

  static constexpr std::size_t maxSessions = 200;
  static constexpr std::chrono::seconds idleAge{86400};

  ClaudeSessionTable(std::shared_ptr<TaskStore> store, std::shared_ptr<Clock> clock,
                     std::shared_ptr<ClaudeModelOffer> offer);
  ClaudeSessionTable(const ClaudeSessionTable &) = delete;
  ClaudeSessionTable &operator=(const ClaudeSessionTable &) = delete;

  void onApplied(Applied applied) { applied_ = std::move(applied); }

  const Map &all() const { return sessions_; }
  bool contains(const std::string &id) const { return sessions_.contains(id); }
  // None when the table has no such session.
  Session *find(const std::string &id);
  const Session *find(const std::string &id) const;
  void put(const std::string &id, Session session);
  void erase(const std::string &id) { sessions_.erase(id); }

  bool isSuperseded(const std::string &id) const { return superseded_.contains(id); }
  void supersede(const std::string &id) { superseded_.insert(id); }
  void clearSuperseded() { superseded_.clear(); }

  // Changes the session the event names (made as a desktop session when new), unless it is
  // superseded; then prunes the table and tells the owner.
  void apply(const ClaudeHookEvent &event, const Change &change);
  Session makeSession(const std::string &id, const std::string &projectPath,
                      TaskOrigin origin) const;
  // Drops the sessions updated longest ago beyond `maxSessions`, from the store too.
  void pruneIfNeeded();
  void publish(bool notify);
  // Takes in a session of the recent history: a known one keeps what it knows better.
  void adopt(const ClaudeSessionHistory::Entry &entry, WallTime now);
  // Takes a title Claude Code recorded when it ranks above the session's own, and publishes.
  void applyAppTitle(const std::string &title, TitleSource source, const std::string &sessionId);
  std::string nowText() const;

  // An event the connector makes itself, to change a session through `apply`.
  static ClaudeHookEvent synthetic(ClaudeHookEvent::Kind kind, const std::string &sessionId,
                                   const std::string &cwd);
  // The session id of a task id: the part after the first ":" (the whole text without one).
  static std::string nativeId(const std::string &taskId);
  // The phone task id of a session id.
  static std::string taskIdOf(const std::string &sessionId);
  // The last path component, "/" and "\" both separators, one trailing "/" ignored.
  static std::string folderName(const std::string &path);

private:
  TaskRecord record(const Session &session) const;
  std::vector<Project> projects() const;

  const std::shared_ptr<TaskStore> store_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ClaudeModelOffer> offer_;
  Applied applied_;
  Map sessions_;
  std::set<std::string> superseded_;
};

} // namespace kestro
