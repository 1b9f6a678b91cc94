// Starting one run's process and following it: the program found, the folder checked, the
// tools' file written, the process started with its control channel and output reader, the
// first line sent, and the session id awaited.

#include <csignal>
#include <span>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/files/MediaType.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeRunLauncher.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Base64.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &runLogger() {
  static const PlatformLogger log = PlatformLogger::agent("claude");
  return log;
}

std::vector<std::string> runTail() {
  return {"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
          "stream-json",    "--verbose"};
}

Awaitable<void> terminateRunTree(std::shared_ptr<ChildProcess> child) {
  co_await child->terminate();
}

// Hands the output to the reader until it ends; the end finishes the run.
Awaitable<void> readRunOutput(std::shared_ptr<ChildProcess> child,
                              std::shared_ptr<StreamJSONReader> reader, OneShot<void> ended) {
  std::vector<char> storage(64 * 1024);
  const std::span<char> buffer(storage);
  for (;;) {
    std::size_t got = 0;
    try {
      got = co_await child->readSome(buffer);
    } catch (const boost::system::system_error &) {
      break;
    }
    if (got == 0) {
      break;
    }
    reader->consume(std::string_view(buffer.data(), got));
  }
  ended.resume();
  reader->finish();
}

// Once the process has ended: its input is closed, its tool configuration file removed, and the
// run finished at the latest after the grace period (a descendant may hold the output open).
Awaitable<void> watchRunExit(std::shared_ptr<Clock> clock, std::shared_ptr<ChildProcess> child,
                             std::shared_ptr<ClaudeControlChannel> channel,
                             std::shared_ptr<StreamJSONReader> reader, OneShot<void> ended,
                             TaskHandle reading, std::optional<std::filesystem::path> mcpFile) {
  try {
    co_await child->wait();
  } catch (const boost::system::system_error &) {
  }
  channel->close();
  if (mcpFile) {
    auto removal = [file = *mcpFile] {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    };
    co_await runBlocking(std::move(removal));
  }
  Awaitable<void> waiting = ended.value();
  bool inTime = co_await withTimeout(*clock, std::move(waiting), ClaudeRunLauncher::outputGrace);
  if (!inTime) {
    reading.cancel();
    reader->finish();
  }
}

// A run that printed its result but does not end would keep its session running: it is ended
// once the grace is over.
Awaitable<void> endRunAfterResult(std::shared_ptr<Clock> clock, std::weak_ptr<ChildProcess> weak) {
  auto child = weak.lock();
  if (!child) {
    co_return;
  }
  bool ended = false;
  try {
    auto ending = [child]() -> Awaitable<void> { co_await child->wait(); };
    Awaitable<void> waiting = ending();
    ended = co_await withTimeout(*clock, std::move(waiting), ClaudeRunLauncher::resultExitGrace);
  } catch (const boost::system::system_error &) {
  }
  if (!ended && !child->exitStatus()) {
    co_await child->terminate();
  }
}

} // namespace

ClaudeRunLauncher::ClaudeRunLauncher(Dependencies dependencies)
    : executor_(std::move(dependencies.executor)), tasks_(*dependencies.tasks),
      clock_(std::move(dependencies.clock)), owner_(std::move(dependencies.owner)),
      holds_(*dependencies.holds), binary_(std::move(dependencies.binary)),
      directoryProbe_(std::move(dependencies.directoryProbe)),
      baseEnvironment_(std::move(dependencies.baseEnvironment)),
      finished_(std::move(dependencies.finished)) {}

void ClaudeRunLauncher::stop(std::vector<TaskHandle> &terminations) {
  ++stops_;
  // A run still waiting for its session id fails on the stop; its tree ends here.
  for (const auto &[serial, child] : startingRuns_) {
    if (!child->exitStatus()) {
      terminations.push_back(tasks_.spawn(executor_, terminateRunTree(child), "claude stop"));
    }
  }
  startingRuns_.clear();
}

Awaitable<std::string> ClaudeRunLauncher::readInput(const std::string &prompt,
                                                    const ImageFiles &images) const {
  ImageFiles files = images;
  auto read = [files] {
    std::vector<std::pair<std::string, std::string>> loaded;
    for (const auto &file : files) {
      const std::optional<std::string> bytes = System::readFile(file);
      if (!bytes) {
        throw ConnectorError::refusal("读不到要发送的图片");
      }
      loaded.emplace_back(Base64::encode(*bytes), mediaType(file));
    }
    return loaded;
  };
  auto loaded = co_await runBlocking(std::move(read));
  co_return stdinPayload(prompt, loaded);
}

Environment
ClaudeRunLauncher::runEnvironment(const std::optional<AgentToolsInjection> &injection) const {
  Environment environment = baseEnvironment_ ? *baseEnvironment_ : System::currentEnvironment();
  if (injection) {
    for (auto &[name, value] : injection->environment()) {
      environment[name] = value;
    }
  }
  return environment;
}

std::string ClaudeRunLauncher::mediaType(const std::filesystem::path &file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) {
    extension.erase(0, 1);
  }
  return MediaType::imageType(extension, {"png", "heic", "webp", "gif"});
}

std::string
ClaudeRunLauncher::stdinPayload(const std::string &prompt,
                                const std::vector<std::pair<std::string, std::string>> &images) {
  Json content = Json::array();
  for (const auto &[data, type] : images) {
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", type}, {"data", data}}}});
  }
  if (!text::isBlank(prompt) || images.empty()) {
    content.push_back({{"type", "text"}, {"text", prompt}});
  }
  Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  return claude::compactText(line) + "\n";
}

namespace {

// Writes the task tools' MCP configuration to a file of this run's own, owner-only, removed when
// the run ends. A run whose file cannot be written goes ahead without the tools.
Awaitable<std::optional<std::filesystem::path>>
writeRunMCPFile(const AgentToolsInjection &injection) {
  auto folder = injection.configuration.mcpConfigDirectory.empty()
                    ? System::defaultSupportDirectory() / "run"
                    : injection.configuration.mcpConfigDirectory;
  auto file = folder / ("kestro-mcp-" + UUID::random().text() + ".json");
  auto writing = [folder, file, json = injection.mcpConfigJSON()] {
    System::makePrivateDirectory(folder);
    System::writePrivateFile(json, file);
  };
  try {
    co_await runBlocking(std::move(writing));
    co_return file;
  } catch (const std::exception &error) {
    runLogger().error(LogMessage() << "claude 的 MCP 配置写不进去，这一轮不带任务工具："
                                   << logPrivate(std::string(error.what())));
  }
  co_return std::nullopt;
}

// Starts the run's process; a start that fails removes the run's MCP file and is refused with
// the reason.
std::shared_ptr<ChildProcess> startRunProcess(Executor executor, ChildProcess::Options options,
                                              const std::optional<std::filesystem::path> &mcpFile) {
  std::optional<std::string> startError;
  try {
    return ChildProcess::start(executor, std::move(options));
  } catch (const System::Failure &error) {
    startError = System::errorMessage(error.code());
  } catch (const std::exception &error) {
    startError = error.what();
  }
  if (mcpFile) {
    std::error_code ignored;
    std::filesystem::remove(*mcpFile, ignored);
  }
  throw ConnectorError::refusal("起不了 claude：" + *startError);
}

} // namespace

ChildProcess::Options
ClaudeRunLauncher::runOptions(const std::string &program, const std::vector<std::string> &head,
                              const std::optional<AgentToolsInjection> &injection,
                              const std::optional<std::filesystem::path> &mcpFile,
                              const std::string &workingDirectory) const {
  ChildProcess::Options options;
  options.arguments.push_back(program);
  options.arguments.insert(options.arguments.end(), head.begin(), head.end());
  if (injection && mcpFile) {
    auto arguments = injection->claudeArguments(*mcpFile);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  }
  auto tail = runTail();
  options.arguments.insert(options.arguments.end(), tail.begin(), tail.end());
  options.environment = runEnvironment(injection);
  if (!workingDirectory.empty()) {
    options.workingDirectory = workingDirectory;
  }
  options.standardErrorTailLimit = 4096;
  // Claude Code that loses its daemon would take the lost control channel for a refused tool
  // and ask its model again, at the user's cost: it is ended with the daemon, at once.
  options.deathSignal = SIGKILL;
  options.clock = clock_;
  return options;
}

std::shared_ptr<StreamJSONReader>
ClaudeRunLauncher::runReader(std::shared_ptr<ClaudeControlChannel> channel,
                             std::weak_ptr<ChildProcess> child, std::string workingDirectory,
                             OneShot<std::string> idBox, OneShot<void> finished) {
  auto reader = StreamJSONReader::create(std::nullopt);
  // The callbacks reach these runs only while their owner lives.
  std::weak_ptr<void> weak = owner_();
  ClaudeRunLauncher *runs = this;
  Executor executor = executor_;
  reader->setOnSessionId([idBox](const std::string &id) { idBox.resume(id); });
  reader->setOnControl([weak, runs, channel, workingDirectory,
                        executor](const std::string &line, const std::optional<std::string> &id) {
    auto owner = weak.lock();
    if (!owner) {
      return;
    }
    auto handling = [owner, runs, line, id, channel, workingDirectory]() -> Awaitable<void> {
      runs->holds_.handleControl(line, id, channel, workingDirectory);
      co_return;
    };
    runs->tasks_.spawn(executor, std::move(handling), "claude control request");
  });
  reader->setOnResult([weak, runs, channel, child, executor] {
    channel->close();
    if (auto owner = weak.lock()) {
      runs->tasks_.spawn(executor, endRunAfterResult(runs->clock_, child),
                         "claude run after its result");
    }
  });
  reader->setOnFinished(
      [weak, runs, idBox, finished, executor, channel](const StreamJSONReader::Result &result) {
        idBox.resumeThrowing(ConnectorError::refusal(std::string(noSessionIdText)));
        auto owner = weak.lock();
        if (!owner) {
          return;
        }
        auto finishing = [owner, runs, finished, result, channel]() -> Awaitable<void> {
          co_await finished.value();
          co_await runs->finished_(result, channel);
        };
        runs->tasks_.spawn(executor, std::move(finishing), "claude run end");
      });
  return reader;
}

// A run: the program found, the folder checked (once a turn), the tools' file written, the
// process started with its control channel and output reader, the first line sent, and the
// session id awaited.
Awaitable<ClaudeRunLauncher::Launch>
ClaudeRunLauncher::run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                       std::string workingDirectory, std::string stdinLine, bool folderChecked) {
  auto self = owner_();
  // A stop while the run gets ready or waits for its session id ends it.
  const std::uint64_t stopsBefore = stops_;
  auto program = co_await binary_();
  if (!program) {
    throw ConnectorError("本机没找到 claude 可执行文件", false,
                         FailureDiagnosis::agentNotInstalled());
  }
  if (directoryProbe_ && !folderChecked) {
    auto diagnosis = co_await directoryProbe_->diagnose(workingDirectory);
    if (diagnosis) {
      throw ConnectorError::directory(*diagnosis, workingDirectory);
    }
  }
  std::optional<std::filesystem::path> mcpFile;
  if (injection) {
    mcpFile = co_await writeRunMCPFile(*injection);
  }
  if (stops_ != stopsBefore) {
    if (mcpFile) {
      std::error_code ignored;
      std::filesystem::remove(*mcpFile, ignored);
    }
    throw ConnectorError::refusal(std::string(stoppedText));
  }
  auto child = startRunProcess(
      executor_, runOptions(*program, head, injection, mcpFile, workingDirectory), mcpFile);
  const std::uint64_t serial = ++runSerial_;
  startingRuns_[serial] = child;
  auto channel =
      ClaudeControlChannel::make(executor_, ClaudeControlChannel::standardInputOf(child));

  OneShot<std::string> idBox;
  OneShot<void> finished;
  OneShot<void> ended;
  auto reader = runReader(channel, child, workingDirectory, idBox, finished);
  TaskHandle reading =
      tasks_.spawn(executor_, readRunOutput(child, reader, ended), "claude output");
  tasks_.spawn(executor_, watchRunExit(clock_, child, channel, reader, ended, reading, mcpFile),
               "claude exit");
  channel->send(std::move(stdinLine));

  std::optional<std::string> id;
  std::exception_ptr failed;
  try {
    Awaitable<std::string> waiting = idBox.value();
    id = co_await withTimeout(*clock_, std::move(waiting), sessionIdTimeout);
    if (!id) {
      failed = std::make_exception_ptr(ConnectorError::refusal("等 claude 回应超时"));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  startingRuns_.erase(serial);
  if (stops_ != stopsBefore) {
    // Stopped meanwhile: the stop's failure, not the program's, so the start is not tried again.
    failed = std::make_exception_ptr(ConnectorError::refusal(std::string(stoppedText)));
  }
  if (failed) {
    // A run that never named its session is of no use: its whole tree goes.
    channel->close();
    finished.resume();
    if (!child->exitStatus()) {
      tasks_.spawn(executor_, terminateRunTree(child), "claude run without session");
    }
    std::rethrow_exception(failed);
  }
  co_return Launch{*id, finished, child, channel};
}

} // namespace kestro
