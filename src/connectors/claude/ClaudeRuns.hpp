#pragma once

// The connector's own turns: one `claude -p` process per turn in stream-JSON mode, the prompt
// written as one line on its standard input, its output read line by line for the session id,
// the permission requests (handed to the holds) and the result. It keeps each session's run,
// the follow-ups that wait for the run to end, and the runs still starting, and ends them all
// on a stop.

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
#include "connectors/claude/ClaudeSessionTable.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ClaudeRuns {
public:
  using Session = ClaudeSessionTable::Session;
  using QuestionHold = ClaudeHolds::QuestionHold;
  using TitleSource = ClaudeTitleSource;
  // The `claude` program, asked afresh before every run; none when none is installed.
  using BinaryFunction = std::function<Awaitable<std::optional<std::string>>()>;
  using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;
  // The object the runs belong to: their coroutines keep it alive, and their callbacks do
  // nothing once it is gone.
  using Owner = std::function<std::shared_ptr<void>()>;

  static constexpr std::chrono::seconds sessionIdTimeout{60};
  // How long the output may stay open after the process ended (a descendant holding it).
  static constexpr std::chrono::seconds outputGrace{2};
  // How long a run may live on after its result line before it is ended: its turn is over.
  static constexpr std::chrono::seconds resultExitGrace{10};
  static constexpr std::size_t messageLimit = 500;
  static constexpr std::size_t titleLimit = 80;
  // What a run still starting is told when the connector stops.
  static constexpr std::string_view stoppedText = "Kestro 已停止，这次没有执行";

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

  // The standard-input line: image blocks, then a text block unless the prompt is blank and
  // images were given; sorted keys, one LF.
  static std::string stdinPayload(const std::string &prompt,
                                  const std::vector<std::pair<std::string, std::string>> &images);
  static std::string mediaType(const std::filesystem::path &file);
  // The model and effort for a selection, checked against the options.
  static std::pair<std::optional<std::string>, std::optional<std::string>>
  resolve(const ModelSelection &selection, const Session *current,
          const std::vector<ModelOption> &options);
  // The name a new session gets from its prompt: 80 characters, blanks collapsed.
  static std::optional<std::string> sessionName(const std::string &prompt);
  // Titles a record just made from a phone prompt.
  static void applyPromptTitle(Session &session, const std::string &prompt, bool hasImages);

private:
  // A started run: the session id Claude Code reported, and the signal that lets the run's
  // finishing step go ahead once the caller has recorded the session.
  struct Launch {
    std::string sessionId;
    OneShot<void> release;
  };

  Awaitable<std::string> resume(std::string id, QueuedTurn turn);
  // `folderChecked`: the folder already passed its check in this turn, so the run leaves it be.
  Awaitable<Launch> run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                        std::string workingDirectory, std::string stdinLine, bool folderChecked);
  ChildProcess::Options runOptions(const std::string &program, const std::vector<std::string> &head,
                                   const std::optional<AgentToolsInjection> &injection,
                                   const std::optional<std::filesystem::path> &mcpFile,
                                   const std::string &workingDirectory) const;
  std::shared_ptr<StreamJSONReader> runReader(std::shared_ptr<ClaudeControlChannel> channel,
                                              std::weak_ptr<ChildProcess> child,
                                              std::string workingDirectory,
                                              OneShot<std::string> idBox, OneShot<void> finished);
  // The end of the run on `channel`; one that a newer run of its session replaced leaves that
  // run's entries and the session's state alone.
  Awaitable<void> finish(StreamJSONReader::Result result,
                         std::shared_ptr<ClaudeControlChannel> channel);
  Awaitable<std::string> readInput(const std::string &prompt, const ImageFiles &images) const;
  Environment runEnvironment(const std::optional<AgentToolsInjection> &injection) const;
  // The sessions whose runs `stop` ends before their turn's result read interrupted: the
  // computer cut those turns, and the runs' ends keep that status.
  void markCutRuns();
  static constexpr std::string_view noSessionIdText = "claude 退出了，没有拿到 session id";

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
  const std::optional<DirectoryProbe> directoryProbe_;
  const std::optional<Environment> baseEnvironment_;
  const std::string currentDirectory_;

  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> controls_;
  std::map<std::string, std::shared_ptr<ChildProcess>> ownProcesses_;
  // The processes of runs that have not named their session yet, by run serial: `stop` ends
  // them too, and a run started before a stop (`stops_` counts them) fails.
  std::map<std::uint64_t, std::shared_ptr<ChildProcess>> startingRuns_;
  std::uint64_t runSerial_ = 0;
  std::size_t runEnds_ = 0;
  std::uint64_t stops_ = 0;
  // The process trees `stop` is ending, which the connector's shutdown waits for.
  std::vector<TaskHandle> terminations_;
  std::map<std::string, std::vector<QueuedTurn>> queued_;
  std::set<std::string> launching_;
  std::optional<std::string> binaryWithoutName_;
};

} // namespace kestro
