#pragma once

// Drives the Hermes command-line agent from the phone. Every prompt is one run of
// `hermes chat` in its stream-JSON output mode, in the session's folder, resuming the session for
// a follow-up; one run is one turn and ends when the process ends. For each session it ran, the
// connector keeps a small entry and writes the session's task record into the task store:
// `running` when a turn begins, `completed`, `failed` or `interrupted` when it ends.
//
// Hermes has no approval channel in this mode, takes no images and offers no model choice. The
// list of Hermes sessions and their transcripts come from `state.db` (HermesStateReader,
// HermesMessageReader); this connector only asks it for the folder of a session it continues.
//
// A serialised object on the main context. The runs, their registration and their end are a
// TurnProcessRunner's; this connector adds the command line, the reading of the stream, the
// folder of a continued session and the session entries. Its operations wait on the session id of
// a new run (at most 20 s), the folder probe and the state database.
//
// The task token reaches Hermes only through the environment (KESTRO_TASK_TOKEN, and the tool
// instructions in HERMES_EPHEMERAL_SYSTEM_PROMPT), never its command line.

#include <chrono>
#include <cstddef>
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

namespace kestro::hermes {

class HermesConnector final : public TaskConnector,
                              public std::enable_shared_from_this<HermesConnector> {
public:
  // How long a new run may take to report its session id.
  static constexpr Duration sessionIdWait = TurnProcessRunner::sessionIdWait;
  // Idle session entries kept.
  static constexpr std::size_t maxSessions = 200;
  // The variable through which Hermes receives the task tools' instructions.
  static constexpr std::string_view systemPromptVariable = "HERMES_EPHEMERAL_SYSTEM_PROMPT";

  struct Dependencies {
    std::shared_ptr<TaskStore> store{};
    HermesPaths paths{};
    // Full path of the `hermes` program; asked at every turn, none when it is not installed.
    std::function<std::optional<std::string>()> binary{};
    std::shared_ptr<TurnProcessLauncher> launcher{};
    DirectoryProbe directoryProbe{};
    // Required.
    std::shared_ptr<Clock> clock{};
    // The task tools' settings at this moment; none while the tools are not usable.
    std::function<std::optional<AgentToolsConfiguration>()> tools{};
    std::shared_ptr<TaskContextRegistry> registry{};
    // Awaited at the end of every registered turn (the host polls its Hermes observer).
    std::function<Awaitable<void>()> onRunFinished{};
    // This program's environment, from which a run's environment is made.
    std::function<Environment()> environment = System::currentEnvironment;
  };

  // One session as this connector last described it.
  struct Session {
    std::string sessionId{};
    std::string projectPath{};
    std::string title{};
    TaskStatus status = TaskStatus::running;
    TaskOrigin origin = TaskOrigin::watch;
    std::optional<std::string> lastMessage{};
    std::string startedAt{};
    std::string updatedAt{};

    bool operator==(const Session &) const = default;
  };

  static std::shared_ptr<HermesConnector> make(Executor executor, Dependencies dependencies);

  HermesConnector(const HermesConnector &) = delete;
  HermesConnector &operator=(const HermesConnector &) = delete;

  ConnectorKind kind() const override { return ConnectorKind::hermes; }

  // Always refused: Hermes' query mode has no approval channel.
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  // Ends the session's running turn with everything it started, also a follow-up whose run has
  // not named its session yet; the record shows `interrupted`.
  // The outcome names the phone task id ("hermes:" and the session id), the id its caller acts on.
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  // Asks every turn's process to end, also one that has not named its session yet; each end
  // still reaches the records.
  void stop();

protected:
  // A new session in the folder. The outcome's task id is the bare Hermes session id.
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  // The next turn of a session; refused while its turn runs or is being prepared.
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // The `hermes` command line without the program and the prompt. Each value is attached to its
  // option, so a folder or id that begins with "-" is never taken for an option.
  static std::vector<std::string> arguments(const std::string &projectPath,
                                            const std::optional<std::string> &resuming);
  // How the prompt reaches `hermes`: in an owner-only file named by `--query-file`, never on the
  // command line, where every local user could read it and its length is bounded.
  static TurnLaunchRequest::InputFile promptFile(std::string prompt);
  // The variables a run adds for the task tools: none without an injection.
  static Environment injectedEnvironment(const std::optional<AgentToolsInjection> &injection);
  // The prompt on one line and cut to 80 characters; else the folder's name; else "Hermes 会话".
  static std::string title(std::string_view prompt, std::string_view projectPath);

  // The session entries, for the host's views and tests.
  std::optional<Session> session(const std::string &sessionId) const;
  std::size_t sessionCount() const { return turns_->recordCount(); }

private:
  HermesConnector(Executor executor, Dependencies dependencies);

  // `followUp`: the admitted follow-up whose turn this run is, none for a new session.
  Awaitable<TurnProcessRunner::Launched> run(std::string prompt, std::vector<std::string> arguments,
                                             std::string workingDirectory,
                                             const std::optional<AgentToolsInjection> &injection,
                                             const TurnProcessRunner::FollowUp *followUp = nullptr);
  TaskRecord record(const Session &session) const;

  Executor executor_;
  Dependencies deps_;
  std::shared_ptr<TurnProcessRunner> turns_;
};

} // namespace kestro::hermes
