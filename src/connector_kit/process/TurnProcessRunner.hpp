#pragma once

// The turns of a connector that runs its agent program once per turn (Hermes, Pi): it launches
// the run, waits for the session id the run reports (at most 20 s), registers the turn under that
// session, keeps the session's task record and writes it into the task store (`running` when a
// turn begins, `completed`, `failed` or `interrupted` when it ends), interrupts and stops runs,
// and hands live ownership of a task back once its turn has ended.
//
// What differs per agent stays in the connector: the command line, the reading of the output
// (a `TurnOutputReader` per run), where a continued session's folder comes from, and the texts.
//
// A serialised object on the main context, owned by its connector. Its operations wait on the
// session id and on `onRunFinished`; other operations run in between, and the tables keep that
// safe: one turn per session at a time (`active`, `preparing`), and a run that ends before its
// running record was written is completed by the registration (`markRunning`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/process/TurnProcess.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "platform/Environment.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

// How a turn ended, as the connector's reading of the output tells it.
struct TurnResult {
  // Trimmed, never blank.
  std::optional<std::string> lastText{};
  bool failed = false;
  // The agent reports the turn cut short (the record shows `interrupted`).
  bool aborted = false;
  std::optional<std::string> errorMessage{};

  bool operator==(const TurnResult &) const = default;
};

// The reading of one run's standard output, made by the connector for every run. Used on the
// main context only.
class TurnOutputReader {
public:
  virtual ~TurnOutputReader() = default;
  // Takes a chunk of output; the session id when this chunk made it known.
  virtual std::optional<std::string> consume(std::string_view chunk) = 0;
  // The turn's result once the output told it before the process ended; asked after each chunk.
  virtual std::optional<TurnResult> settled() { return std::nullopt; }
  // The process ended with the exit status: the turn's result (ignored after `settled` gave one).
  virtual TurnResult exited(std::int32_t status) = 0;
  // The failure of a command whose run ended before it reported its session id.
  virtual std::string endedWithoutSessionId(std::int32_t status, const TurnResult &result) = 0;
};

class TurnProcessRunner final : public std::enable_shared_from_this<TurnProcessRunner> {
public:
  // How long a new run may take to report its session id.
  static constexpr Duration sessionIdWait = std::chrono::seconds(20);

  // What the agents' connectors do differently.
  struct Settings {
    ConnectorKind kind = ConnectorKind::hermes;
    // The program's name in the texts ("起不了 hermes：…", "等 hermes 回应超时").
    std::string program{};
    // The failure when the program is not installed.
    ConnectorError missingProgram = ConnectorError::refusal("");
    // The refusal of a follow-up while the session's turn runs or is being prepared.
    std::string busyText{};
    // Variables a run never inherits from this program: a value of its own would point the agent
    // at another task. The task tools' variables are always dropped.
    std::vector<std::string> ownVariables{};
    // Records of idle sessions kept; none means no bound.
    std::optional<std::size_t> maxIdleRecords{};
    // The delayed release also waits while a follow-up of the session is being prepared.
    bool releaseWaitsForPreparedFollowUps = false;
    // `stop` also marks the running sessions' kept records interrupted (the store is not told).
    bool stopMarksRunsInterrupted = false;
    // Where the end of each turn is logged; nothing is logged without one.
    std::optional<PlatformLogger> logger{};
  };

  struct Dependencies {
    std::shared_ptr<TaskStore> store{};
    // Full path of the program; none when it is not installed.
    std::function<std::optional<std::string>()> binary{};
    std::shared_ptr<TurnProcessLauncher> launcher{};
    // Required.
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<TaskContextRegistry> registry{};
    // Awaited after each turn whose record was written at its end.
    std::function<Awaitable<void>()> onRunFinished{};
    // This program's environment, from which a run's environment is made.
    std::function<Environment()> environment = System::currentEnvironment;
  };

  // A run that reported its session id.
  struct Launched {
    UUID runId;
    std::string sessionId;
  };

  // Keeps a session's follow-up admitted until it ends, however it ends.
  class FollowUp {
  public:
    FollowUp(std::shared_ptr<TurnProcessRunner> runner, std::string sessionId,
             std::optional<TaskRecord> stored);
    ~FollowUp();
    FollowUp(const FollowUp &) = delete;
    FollowUp &operator=(const FollowUp &) = delete;

    const std::string &sessionId() const { return sessionId_; }
    // The store's record of the session when the follow-up was admitted.
    const std::optional<TaskRecord> &stored() const { return stored_; }

  private:
    std::shared_ptr<TurnProcessRunner> runner_;
    std::string sessionId_;
    std::optional<TaskRecord> stored_;
  };

  static std::shared_ptr<TurnProcessRunner> make(Executor executor, Settings settings,
                                                 Dependencies dependencies);

  ~TurnProcessRunner();
  TurnProcessRunner(const TurnProcessRunner &) = delete;
  TurnProcessRunner &operator=(const TurnProcessRunner &) = delete;

  std::string taskIdFor(const std::string &sessionId) const;
  std::string nowText() const;

  // Admits a follow-up of the session: refused while its turn runs or is being prepared, and
  // while the store shows it running on the desktop.
  std::unique_ptr<FollowUp> admitFollowUp(const std::string &sessionId);

  // The full path of the program; fails with the settings' text when it is not installed.
  std::string executable() const;
  // A run's whole environment: this program's without the tools' and the own variables, then
  // `added` and the program's folder at the front of PATH.
  Environment environment(const std::string &executable, const Environment &added) const;
  // Starts the run and waits for its session id, then counts it as the session's running turn.
  // When the run ends first or the id does not come within 20 s, the run is ended, forgotten, and
  // the command fails. A follow-up's run can be interrupted while it waits: it then counts as the
  // continued session's turn, and its registration shows it interrupted.
  Awaitable<Launched> launch(TurnLaunchRequest request, std::shared_ptr<TurnOutputReader> reader,
                             const FollowUp *followUp = nullptr);
  // Writes the turn's running record (kept, claimed live, upserted) and binds the injection's
  // token to it. False when the run had ended already: the record then shows its end, and live
  // ownership stays with the command's caller.
  Awaitable<bool> markRunning(const Launched &launched, TaskRecord record,
                              const std::optional<AgentToolsInjection> &injection);

  // Ends the session's running turn with everything it started, also a follow-up's run that has
  // not named its session yet; the record shows `interrupted`. The outcome names the phone task id.
  Awaitable<ConnectorOutcome> interrupt(const std::string &taskId);
  // Asks every run's process to end, those still waiting for their session id too, so that none
  // outlives its connector; each end still reaches the records.
  void stop();

  // The record last written for a session.
  std::optional<TaskRecord> record(const std::string &sessionId) const;
  std::size_t recordCount() const { return records_.size(); }

private:
  struct Run {
    std::shared_ptr<TurnProcessHandle> handle;
    std::optional<std::string> sessionId;
    bool ready = false;
    std::optional<TurnResult> result;
    // The session a follow-up's run continues, while it waits for its session id.
    std::optional<std::string> resumes{};
    // Interrupted: the turn's record shows `interrupted` from its registration on.
    bool interrupted = false;
  };

  TurnProcessRunner(Executor executor, Settings settings, Dependencies dependencies);

  Awaitable<void> runFinished(UUID runId, TurnResult result);
  Awaitable<void> complete(UUID runId, bool releasing);
  void releaseIfIdle(const std::string &sessionId, const std::string &taskId);
  void pruneIfNeeded();

  static void finishLater(const std::weak_ptr<TurnProcessRunner> &weak, UUID runId,
                          TurnResult result);
  static Awaitable<void> finishedLater(std::weak_ptr<TurnProcessRunner> weak, UUID runId,
                                       TurnResult result);
  static Awaitable<void> releaseLater(std::weak_ptr<TurnProcessRunner> weak,
                                      std::shared_ptr<Clock> clock, std::string sessionId,
                                      std::string taskId);

  Executor executor_;
  Settings settings_;
  Dependencies deps_;
  std::map<UUID, Run> runs_;
  std::map<std::string, UUID> active_;
  std::set<std::string> preparing_;
  std::map<std::string, TaskRecord> records_;
  // The finishing steps and the release pauses. They hold the runner weakly, so they stop with
  // it: the scope is cancelled when the runner goes.
  TaskScope tasks_;
};

} // namespace kestro
