#pragma once

// Drives the Pi coding agent from the phone. Every prompt is one run of `pi --mode json` in the
// session's folder (a follow-up continues the session's file with `--session`); one run is one
// turn and ends when pi reports the agent settled or the process ends. The connector writes the
// task record of each session it ran into the task store: `running` when a turn begins,
// `completed`, `failed` or `interrupted` when it ends.
//
// Pi has no approval requests, takes no images and offers no model choice from the phone. The
// list of Pi sessions and their transcripts come from Pi's session files (PiSessionSource,
// PiMessageReader); this connector only looks a session's file up to continue it.
//
// A serialised object on the main context. The runs, their registration and their end are a
// TurnProcessRunner's; this connector adds the command line, the reading of the stream and the
// session file of a continued session. Its operations wait on the folder probe and on the session
// id of a new run (at most 20 s).
//
// The task token reaches pi only through the environment; its command line carries only the
// tools' instruction text.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/process/TurnProcess.hpp"
#include "connector_kit/process/TurnProcessRunner.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/Environment.hpp"

namespace kestro::pi {

class PiConnector final : public TaskConnector, public std::enable_shared_from_this<PiConnector> {
public:
  // How long a new run may take to report its session id.
  static constexpr Duration sessionIdWait = TurnProcessRunner::sessionIdWait;

  struct Dependencies {
    std::shared_ptr<TaskStore> store{};
    std::function<PiPaths()> paths{};
    // Full path of the `pi` program; none when it is not installed.
    std::function<std::optional<std::string>()> binary{};
    std::shared_ptr<TurnProcessLauncher> launcher{};
    // Required.
    std::shared_ptr<Clock> clock{};
    // The task tools' settings at this moment; none while the tools are not usable.
    std::function<std::optional<AgentToolsConfiguration>()> tools{};
    std::shared_ptr<TaskContextRegistry> registry{};
    DirectoryProbe directoryProbe{};
    // Awaited after each completed turn (the host polls its Pi observer).
    std::function<Awaitable<void>()> onRunFinished{};
    // This program's environment, from which a run's environment is made.
    std::function<Environment()> environment = System::currentEnvironment;
  };

  static std::shared_ptr<PiConnector> make(Executor executor, Dependencies dependencies);

  PiConnector(const PiConnector &) = delete;
  PiConnector &operator=(const PiConnector &) = delete;

  ConnectorKind kind() const override { return ConnectorKind::pi; }

  // Always refused: pi asks for no approvals.
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  // Ends the session's running turn with everything it started, also a follow-up whose run has
  // not named its session yet; the record shows `interrupted`.
  // The outcome names the phone task id ("pi:" and the session id), the id its caller acts on.
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  // Marks the running sessions interrupted and asks every turn's process to end.
  void stop();

protected:
  // A new session in the folder; the outcome's task id is "pi:" and the session id.
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  // The next turn of a session, continuing its file; refused while its turn runs.
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // The `pi` command line without the program: "--mode json", the session file to continue and
  // the tools' instructions. The prompt goes to its standard input.
  static std::vector<std::string> arguments(const std::optional<std::string> &sessionFile,
                                            const std::optional<AgentToolsInjection> &injection);

  // The last record written for a session, for tests.
  std::optional<TaskRecord> record(const std::string &sessionId) const;

private:
  PiConnector(Executor executor, Dependencies dependencies);

  Awaitable<void> checkDirectory(const std::string &path);
  // `followUp`: the admitted follow-up whose turn this run is, none for a new session.
  Awaitable<TurnProcessRunner::Launched>
  launch(std::vector<std::string> arguments, std::string prompt, std::string workingDirectory,
         const std::optional<AgentToolsInjection> &injection,
         const TurnProcessRunner::FollowUp *followUp = nullptr);

  Executor executor_;
  Dependencies deps_;
  std::shared_ptr<TurnProcessRunner> turns_;
};

} // namespace kestro::pi
