#pragma once

// Starts one `claude -p` run in stream-JSON mode and follows it: the prompt written as one line
// on its standard input, its output read line by line for the session id, the permission
// requests (handed to the holds) and the result, and its end handed back to the turns. Runs
// that have not named their session yet fail on a stop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connector_kit/rpc/StreamJSONReader.hpp"
#include "connectors/claude/ClaudeControlChannel.hpp"
#include "connectors/claude/ClaudeHolds.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ClaudeRunLauncher {
public:
  // The `claude` program, asked afresh before every run; none when none is installed.
  using BinaryFunction = std::function<Awaitable<std::optional<std::string>>()>;
  // The object the runs belong to: their coroutines keep it alive, and their callbacks do
  // nothing once it is gone.
  using Owner = std::function<std::shared_ptr<void>()>;
  // The end of a run, once the caller let it go ahead (`Launch::release`).
  using Finished = std::function<Awaitable<void>(StreamJSONReader::Result,
                                                 std::shared_ptr<ClaudeControlChannel>)>;

  static constexpr std::chrono::seconds sessionIdTimeout{60};
  // How long the output may stay open after the process ended (a descendant holding it).
  static constexpr std::chrono::seconds outputGrace{2};
  // How long a run may live on after its result line before it is ended: its turn is over.
  static constexpr std::chrono::seconds resultExitGrace{10};
  // What a run still starting is told when the connector stops.
  static constexpr std::string_view stoppedText = "Kestro 已停止，这次没有执行";
  static constexpr std::string_view noSessionIdText = "claude 退出了，没有拿到 session id";

  // A started run: the session id Claude Code reported, the signal that lets the run's
  // finishing step go ahead once the caller has recorded the session, and the run's process and
  // control channel.
  struct Launch {
    std::string sessionId;
    OneShot<void> release;
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<ClaudeControlChannel> channel;
  };

  struct Dependencies {
    Executor executor;
    TaskScope *tasks = nullptr;
    std::shared_ptr<Clock> clock;
    Owner owner;
    ClaudeHolds *holds = nullptr;
    BinaryFunction binary;
    // Absent: no folder check before a run.
    std::optional<DirectoryProbe> directoryProbe;
    // Absent: this process's own environment.
    std::optional<Environment> baseEnvironment;
    Finished finished;
  };

  explicit ClaudeRunLauncher(Dependencies dependencies);
  ClaudeRunLauncher(const ClaudeRunLauncher &) = delete;
  ClaudeRunLauncher &operator=(const ClaudeRunLauncher &) = delete;

  // A run: the program found, the folder checked (once a turn: `folderChecked` says it passed
  // already), the tools' file written, the process started with its control channel and output
  // reader, the first line sent, and the session id awaited.
  Awaitable<Launch> run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                        std::string workingDirectory, std::string stdinLine, bool folderChecked);
  // The standard-input line of a prompt with its images read.
  Awaitable<std::string> readInput(const std::string &prompt, const ImageFiles &images) const;
  // Runs still getting ready or waiting for their session id fail; the trees of those started
  // are ended, their handles added to `terminations`.
  void stop(std::vector<TaskHandle> &terminations);

  // The standard-input line: image blocks, then a text block unless the prompt is blank and
  // images were given; sorted keys, one LF.
  static std::string stdinPayload(const std::string &prompt,
                                  const std::vector<std::pair<std::string, std::string>> &images);
  static std::string mediaType(const std::filesystem::path &file);

private:
  ChildProcess::Options runOptions(const std::string &program, const std::vector<std::string> &head,
                                   const std::optional<AgentToolsInjection> &injection,
                                   const std::optional<std::filesystem::path> &mcpFile,
                                   const std::string &workingDirectory) const;
  std::shared_ptr<StreamJSONReader> runReader(std::shared_ptr<ClaudeControlChannel> channel,
                                              std::weak_ptr<ChildProcess> child,
                                              std::string workingDirectory,
                                              OneShot<std::string> idBox, OneShot<void> finished);
  Environment runEnvironment(const std::optional<AgentToolsInjection> &injection) const;

  Executor executor_;
  TaskScope &tasks_;
  const std::shared_ptr<Clock> clock_;
  const Owner owner_;
  ClaudeHolds &holds_;
  const BinaryFunction binary_;
  const std::optional<DirectoryProbe> directoryProbe_;
  const std::optional<Environment> baseEnvironment_;
  const Finished finished_;
  // The processes of runs that have not named their session yet, by run serial: `stop` ends
  // them too, and a run started before a stop (`stops_` counts them) fails.
  std::map<std::uint64_t, std::shared_ptr<ChildProcess>> startingRuns_;
  std::uint64_t runSerial_ = 0;
  std::uint64_t stops_ = 0;
};

} // namespace kestro
