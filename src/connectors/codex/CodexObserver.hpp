#pragma once

// Keeps the phone's Codex tasks and projects in step with Codex's own databases: every few
// seconds it reads a snapshot of recent threads through a CodexThreadSource (off the main
// context), hands it to the task store, and reports a one-line status with the number of tasks
// waiting for the phone. This is how threads started on the desktop reach the phone.
//
// A serialised object on the main context. The loop holds the observer weakly and sleeps on the
// injected clock; a `pollOnce()` asked by the host may run while a loop poll waits, and the one
// that ends last leaves its status.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/roles/HostCodexObserver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/codex/CodexThreadReader.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::codex {

struct CodexSnapshot {
  std::vector<TaskRecord> tasks;
  std::vector<Project> projects;
};

// What the observer polls. Called from the blocking pool.
class CodexThreadSource {
public:
  virtual ~CodexThreadSource() = default;
  virtual CodexSnapshot readSnapshot(const std::string &agentId) = 0;
};

// The thread reader as a source: its tasks, then its projects; either failing fails the read.
class CodexThreadReaderSource final : public CodexThreadSource {
public:
  explicit CodexThreadReaderSource(CodexThreadReader reader) : reader_(std::move(reader)) {}
  CodexSnapshot readSnapshot(const std::string &agentId) override {
    CodexSnapshot snapshot;
    snapshot.tasks = reader_.readTasks(agentId);
    snapshot.projects = reader_.readProjects(agentId);
    return snapshot;
  }

private:
  CodexThreadReader reader_;
};

// The host's supervision holds it as its Codex observer role.
class CodexObserver final : public HostCodexObserver,
                            public std::enable_shared_from_this<CodexObserver> {
public:
  struct Unavailable {
    std::string text;
  };
  // Something to read, or the status text to show while there is nothing.
  using Availability = std::variant<std::shared_ptr<CodexThreadSource>, Unavailable>;

  struct Status {
    std::string text;
    std::int64_t pendingCount = 0;
    std::int64_t consecutiveFailures = 0;
    bool operator==(const Status &) const = default;
  };

  static constexpr std::int64_t failureThreshold = 3;
  static constexpr Duration defaultInterval = std::chrono::seconds(2);
  static constexpr std::string_view initialStatusText = "尚未读取 Codex";

  // Callable from any thread.
  using AvailabilityFunction = std::function<Availability()>;
  // The pause before the next poll; asked after every poll.
  using Interval = std::function<Awaitable<Duration>()>;
  using StatusObserver = std::function<void(const Status &)>;

  static std::shared_ptr<CodexObserver> make(Executor executor, std::shared_ptr<TaskStore> store,
                                             AvailabilityFunction availability, Interval interval,
                                             StatusObserver statusObserver,
                                             std::shared_ptr<Clock> clock);
  CodexObserver(Executor executor, std::shared_ptr<TaskStore> store,
                AvailabilityFunction availability, Interval interval, StatusObserver statusObserver,
                std::shared_ptr<Clock> clock);

  // The availability the host uses: a reader over the Codex home's newest databases, or
  // "未找到 Codex 数据库：" and the home folder while they are missing.
  static Availability availability(const std::filesystem::path &codexHome,
                                   std::shared_ptr<Clock> clock);

  const Status &status() const { return status_; }
  void start() override;
  void stop() override;
  bool isRunning() const { return loop_.has_value(); }
  Awaitable<void> pollOnce() override;

private:
  static Awaitable<void> runLoop(std::weak_ptr<CodexObserver> weak, std::shared_ptr<Clock> clock);
  void publish(Status status);

  Executor executor_;
  std::shared_ptr<TaskStore> store_;
  AvailabilityFunction availability_;
  Interval interval_;
  StatusObserver statusObserver_;
  std::shared_ptr<Clock> clock_;
  Status status_{std::string(initialStatusText), 0, 0};
  std::int64_t consecutiveFailures_ = 0;
  std::optional<TaskHandle> loop_;
};

} // namespace kestro::codex
