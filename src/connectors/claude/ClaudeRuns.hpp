#pragma once

// The connector's own turns: one `claude -p` run per turn (started by the run launcher), with
// the session's record made or carried over to a new id, the follow-ups that wait for the run
// to end, and the run's end taken into the session. A stop ends every run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connector_kit/rpc/StreamJSONReader.hpp"
#include "connectors/claude/ClaudeControlChannel.hpp"
#include "connectors/claude/ClaudeHolds.hpp"
#include "connectors/claude/ClaudeModelOffer.hpp"
#include "connectors/claude/ClaudeRunLauncher.hpp"
#include "connectors/claude/ClaudeSessionTable.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ClaudeRuns {
public:
  using Session = ClaudeSessionTable::Session;
  using QuestionHold = ClaudeHolds::QuestionHold;
  using TitleSource = ClaudeTitleSource;
  // The `claude` program, asked afresh before every run; none when none is installed.
  using BinaryFunction = ClaudeRunLauncher::BinaryFunction;
  using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;
  // The object the runs belong to: their coroutines keep it alive, and their callbacks do
  // nothing once it is gone.
  using Owner = std::function<std::shared_ptr<void>()>;

  static constexpr std::chrono::seconds sessionIdTimeout = ClaudeRunLauncher::sessionIdTimeout;
  static constexpr std::chrono::seconds outputGrace = ClaudeRunLauncher::outputGrace;
  static constexpr std::chrono::seconds resultExitGrace = ClaudeRunLauncher::resultExitGrace;
  static constexpr std::size_t messageLimit = 500;
  static constexpr std::size_t titleLimit = 80;
  static constexpr std::string_view stoppedText = ClaudeRunLauncher::stoppedText;

  struct QueuedTurn {
    std::string prompt;
    // The whole standard-input line.
    std::string input;
    bool hasImages = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
  };

  struct Dependencies {
    Executor executor;
    TaskScope *tasks = nullptr;
    std::shared_ptr<Clock> clock;
    Owner owner;
    ClaudeSessionTable *sessions = nullptr;
    ClaudeHolds *holds = nullptr;
    std::shared_ptr<ClaudeModelOffer> offer;
    BinaryFunction binary;
    ToolsProvider tools;
    std::shared_ptr<TaskContextRegistry> registry;
    std::optional<DirectoryProbe> directoryProbe;
    std::optional<Environment> baseEnvironment;
    std::string currentDirectory;
  };

  explicit ClaudeRuns(Dependencies dependencies);
  ClaudeRuns(const ClaudeRuns &) = delete;
  ClaudeRuns &operator=(const ClaudeRuns &) = delete;

  Awaitable<ConnectorOutcome> start(StartRequest request);
  Awaitable<ConnectorOutcome> followUp(FollowUpRequest request);

  // Whether the session's turn is one of these runs (starting or under way).
  bool isOwnTurn(const std::string &sessionId) const;
  // The session's run while its process lives; none otherwise.
  std::shared_ptr<ChildProcess> liveProcess(const std::string &sessionId) const;
  void dropQueued(const std::string &sessionId) { queued_.erase(sessionId); }
  // Forgets the session's run once its process has ended.
  void forgetEnded(const std::string &sessionId);
  // Ends every run: the turns they cut read interrupted, their holds are dropped (the others let
  // go with `stoppedText`), their input is closed after their tree ended, and runs still
  // starting fail.
  void stop();
  // The process trees `stop` is ending, for the connector's shutdown to wait for.
  std::vector<TaskHandle> takeTerminations() { return std::exchange(terminations_, {}); }

  std::size_t controlCount() const { return controls_.size(); }
  std::size_t ownProcessCount() const { return ownProcesses_.size(); }
  // How many runs' ends have been taken in.
  std::size_t runEndCount() const { return runEnds_; }
  std::size_t queuedCount(const std::string &sessionId) const;
  // The resolved program started without "--name" after it gave no init with one.
  const std::optional<std::string> &binaryWithoutName() const { return binaryWithoutName_; }

  // The model and effort for a selection, checked against the options.
  static std::pair<std::optional<std::string>, std::optional<std::string>>
  resolve(const ModelSelection &selection, const Session *current,
          const std::vector<ModelOption> &options);
  // The name a new session gets from its prompt: 80 characters, blanks collapsed.
  static std::optional<std::string> sessionName(const std::string &prompt);
  // Titles a record just made from a phone prompt.
  static void applyPromptTitle(Session &session, const std::string &prompt, bool hasImages);

private:
  using Launch = ClaudeRunLauncher::Launch;

  Awaitable<std::string> resume(std::string id, QueuedTurn turn);
  // `folderChecked`: the folder already passed its check in this turn, so the run leaves it be.
  Awaitable<Launch> run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                        std::string workingDirectory, std::string stdinLine, bool folderChecked);
  // The end of the run on `channel`; one that a newer run of its session replaced leaves that
  // run's entries and the session's state alone.
  Awaitable<void> finish(StreamJSONReader::Result result,
                         std::shared_ptr<ClaudeControlChannel> channel);
  // The sessions whose runs `stop` ends before their turn's result read interrupted: the
  // computer cut those turns, and the runs' ends keep that status.
  void markCutRuns();
  static constexpr std::string_view noSessionIdText = ClaudeRunLauncher::noSessionIdText;

  static std::string taskId(const std::string &sessionId) {
    return ClaudeSessionTable::taskIdOf(sessionId);
  }

  Executor executor_;
  TaskScope &tasks_;
  const std::shared_ptr<Clock> clock_;
  const Owner owner_;
  ClaudeSessionTable &sessions_;
  ClaudeHolds &holds_;
  const std::shared_ptr<ClaudeModelOffer> offer_;
  const BinaryFunction binary_;
  const ToolsProvider tools_;
  const std::shared_ptr<TaskContextRegistry> registry_;
  const std::string currentDirectory_;
  ClaudeRunLauncher launcher_;

  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> controls_;
  std::map<std::string, std::shared_ptr<ChildProcess>> ownProcesses_;
  std::size_t runEnds_ = 0;
  // The process trees `stop` is ending, which the connector's shutdown waits for.
  std::vector<TaskHandle> terminations_;
  std::map<std::string, std::vector<QueuedTurn>> queued_;
  std::set<std::string> launching_;
  std::optional<std::string> binaryWithoutName_;
};

} // namespace kestro
