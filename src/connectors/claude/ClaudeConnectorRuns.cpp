// Print-mode runs: one `claude -p` process per turn, the prompt written as one stream-JSON line
// on its standard input, its output read line by line for the session id, the permission
// requests and the result.

#include <csignal>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeFailure.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Base64.hpp"
#include "util/Base64URL.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("claude");
  return log;
}

constexpr std::string_view noSessionIdText = "claude 退出了，没有拿到 session id";

std::vector<std::string> fixedTail() {
  return {"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
          "stream-json",    "--verbose"};
}

Awaitable<void> terminateTree(std::shared_ptr<ChildProcess> child) { co_await child->terminate(); }

// Hands the output to the reader until it ends; the end finishes the run.
Awaitable<void> readOutput(std::shared_ptr<ChildProcess> child,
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
Awaitable<void> watchExit(std::shared_ptr<Clock> clock, std::shared_ptr<ChildProcess> child,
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
  bool inTime = co_await withTimeout(*clock, std::move(waiting), ClaudeConnector::outputGrace);
  if (!inTime) {
    reading.cancel();
    reader->finish();
  }
}

// A run that printed its result but does not end would keep its session running: it is ended
// once the grace is over.
Awaitable<void> endAfterResult(std::shared_ptr<Clock> clock, std::weak_ptr<ChildProcess> weak) {
  auto child = weak.lock();
  if (!child) {
    co_return;
  }
  bool ended = false;
  try {
    auto ending = [child]() -> Awaitable<void> { co_await child->wait(); };
    Awaitable<void> waiting = ending();
    ended = co_await withTimeout(*clock, std::move(waiting), ClaudeConnector::resultExitGrace);
  } catch (const boost::system::system_error &) {
  }
  if (!ended && !child->exitStatus()) {
    co_await child->terminate();
  }
}

} // namespace

// ---- phone operations ------------------------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  std::string projectPath = std::move(request.projectPath);
  std::string prompt = std::move(request.prompt);
  ImageFiles images = std::move(request.images);
  ModelSelection selection = std::move(request.selection);
  co_await offer_->refreshSupportedEfforts();
  auto options = offer_->modelOptions().value_or(std::vector<ModelOption>{});
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::tie(model, effort) = resolve(selection, nullptr, options);
  std::string input = co_await readInput(prompt, images);
  auto injection = AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_);

  auto program = co_await binary_();
  std::optional<std::string> resolvedProgram;
  if (program) {
    auto resolving = [path = *program] { return System::finalPath(path).value_or(path); };
    resolvedProgram = co_await runBlocking(std::move(resolving));
  }
  std::optional<std::string> name;
  if (!(binaryWithoutName_ && binaryWithoutName_ == resolvedProgram)) {
    name = sessionName(prompt);
  }
  auto head = [&](bool withName) {
    std::vector<std::string> arguments{"-p"};
    if (model) {
      arguments.insert(arguments.end(), {"--model", *model});
    }
    if (effort) {
      arguments.insert(arguments.end(), {"--effort", *effort});
    }
    if (withName && name) {
      arguments.push_back("--name=" + *name);
    }
    return arguments;
  };

  std::optional<Launch> launch;
  bool retry = false;
  try {
    auto arguments = head(true);
    Launch first = co_await run(std::move(arguments), injection, projectPath, input, false);
    launch = std::move(first);
  } catch (const ConnectorError &error) {
    retry = name && error.message() == noSessionIdText && !error.containsPrivateDetail() &&
            !error.failureDiagnosis();
    if (!retry) {
      throw;
    }
  }
  if (retry) {
    logger().info(LogMessage() << "claude 没吐 init 就退出了，去掉 --name 再起一次");
    auto arguments = head(false);
    // The first launch checked the folder already.
    Launch second = co_await run(std::move(arguments), injection, projectPath, input, true);
    launch = std::move(second);
    binaryWithoutName_ = resolvedProgram;
  }

  const std::string id = launch->sessionId;
  Session session = sessions_.makeSession(id, projectPath, TaskOrigin::watch);
  session.chosenModel = model;
  session.chosenEffort = effort;
  applyPromptTitle(session, prompt, !images.empty());
  if (Session *existing = sessions_.find(id); existing && existing->pendingRequest) {
    session.pendingRequest = existing->pendingRequest;
    session.status = existing->status;
    session.failureDiagnosis = existing->failureDiagnosis;
  }
  sessions_.put(id, std::move(session));
  launch->release.resume();
  if (injection) {
    registry_->bind(injection->token, taskId(id));
  }
  sessions_.publish(true);
  co_return ConnectorOutcome{id, true, true};
}

Awaitable<ConnectorOutcome> ClaudeConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  std::string taskId = std::move(request.taskId);
  std::string prompt = std::move(request.prompt);
  ImageFiles images = std::move(request.images);
  ModelSelection selection = std::move(request.selection);
  const std::string id = nativeId(taskId);
  co_await offer_->refreshSupportedEfforts();
  std::optional<std::string> model;
  std::optional<std::string> effort;
  if (Session *known = sessions_.find(id)) {
    model = known->chosenModel;
    effort = known->chosenEffort;
  }
  if (!selection.isEmpty()) {
    Session *current = sessions_.find(id);
    auto options = offer_->modelOptions().value_or(std::vector<ModelOption>{});
    std::tie(model, effort) = resolve(selection, current, options);
    if (current) {
      current->chosenModel = model;
      current->chosenEffort = effort;
    }
  }

  // The question a typed reply answers is the one the phone shows: one held behind another
  // request of the session was never seen, and one whose hook call ended is no longer asked.
  if (holds_.dropEndedHolds()) {
    sessions_.publish(true);
  }
  std::optional<std::string> questionKey;
  if (Session *known = sessions_.find(id); known && known->pendingRequest) {
    const QuestionHold *question = holds_.question(known->pendingRequest->id);
    if (question && question->sessionId == id) {
      questionKey = known->pendingRequest->id;
    }
  }
  if (questionKey) {
    if (!images.empty()) {
      throw ConnectorError::refusal("Claude 正在等你回答问题，先回答再发图");
    }
    std::string typed = text::trimmed(prompt);
    const QuestionHold *question = holds_.question(*questionKey);
    if (!typed.empty() && question) {
      const ClaudeAskedQuestions asked = question->asked;
      auto answered = asked.answeredInput(asked.claudeAnswers(typed));
      if (holds_.answerQuestion(*questionKey, id, ClaudePermissionDecision::allow(answered))) {
        co_return ConnectorOutcome{id, true, isOwnTurn(id)};
      }
    }
  }

  std::string input = co_await readInput(prompt, images);
  QueuedTurn turn{prompt, std::move(input), !images.empty(), model, effort};
  if (isOwnTurn(id)) {
    queued_[id].push_back(std::move(turn));
    co_return ConnectorOutcome{id, true, true};
  }
  std::string reported;
  std::exception_ptr failed;
  try {
    reported = co_await resume(id, std::move(turn));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Follow-ups that came while this turn was starting were meant to follow it: without it
    // they are dropped, as when a queued turn cannot start, rather than run behind a later one.
    queued_.erase(id);
    std::rethrow_exception(failed);
  }
  sessions_.publish(true);
  co_return ConnectorOutcome{reported, true, true};
}

// ---- runs ------------------------------------------------------------------------------------

Awaitable<std::string> ClaudeConnector::readInput(const std::string &prompt,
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
ClaudeConnector::runEnvironment(const std::optional<AgentToolsInjection> &injection) const {
  Environment environment = baseEnvironment_ ? *baseEnvironment_ : System::currentEnvironment();
  if (injection) {
    for (auto &[name, value] : injection->environment()) {
      environment[name] = value;
    }
  }
  return environment;
}

Awaitable<std::string> ClaudeConnector::resume(std::string id, QueuedTurn turn) {
  auto self = shared_from_this();
  if (!ClaudeMessageReader::isSessionId(id)) {
    throw ConnectorError::refusal("会话 id 不合法");
  }
  std::string cwd = currentDirectory_;
  if (Session *known = sessions_.find(id)) {
    cwd = known->projectPath;
  } else if (cwd.empty()) {
    std::error_code ignored;
    cwd = std::filesystem::current_path(ignored).string();
  }
  launching_.insert(id);
  auto injection =
      AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_, taskId(id));
  // One argument: a value after a separate "--resume" that starts with "-" would be read as an
  // option, and one that is not a UUID as a session title.
  std::vector<std::string> head{"-p", "--resume=" + id};
  if (turn.model) {
    head.insert(head.end(), {"--model", *turn.model});
  }
  if (turn.effort) {
    head.insert(head.end(), {"--effort", *turn.effort});
  }
  std::optional<Launch> launch;
  std::exception_ptr failed;
  try {
    Launch started = co_await run(std::move(head), injection, cwd, turn.input, false);
    launch = std::move(started);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    launching_.erase(id);
    std::rethrow_exception(failed);
  }

  const std::string reported = launch->sessionId;
  if (reported == id) {
    bool keepsPending = false;
    if (Session *known = sessions_.find(id); known && known->pendingRequest) {
      auto channel = controls_.find(id);
      keepsPending =
          channel != controls_.end() && holds_.isOn(known->pendingRequest->id, channel->second);
    }
    sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, id, cwd),
                    [keepsPending](Session &session, const ClaudeHookEvent &) {
                      if (!keepsPending) {
                        session.setStatus(TaskStatus::running);
                      }
                    });
  } else {
    Session fresh = sessions_.makeSession(reported, cwd, TaskOrigin::watch);
    if (Session *existing = sessions_.find(reported); existing && existing->pendingRequest) {
      fresh.pendingRequest = existing->pendingRequest;
      fresh.status = existing->status;
      fresh.failureDiagnosis = existing->failureDiagnosis;
    }
    applyPromptTitle(fresh, turn.prompt, turn.hasImages);
    std::optional<Session> old;
    if (Session *previous = sessions_.find(id)) {
      old = *previous;
      fresh.model = old->model;
      fresh.chosenModel = old->chosenModel;
      fresh.chosenEffort = old->chosenEffort;
    }
    sessions_.put(reported, std::move(fresh));
    sessions_.erase(id);
    if (old) {
      holds_.releaseHold(*old);
    }
    sessions_.supersede(id);
    // Follow-ups that came while this run started wait under the old id: they go on the new one.
    if (auto waiting = queued_.find(id); waiting != queued_.end()) {
      auto turns = std::move(waiting->second);
      queued_.erase(waiting);
      auto &target = queued_[reported];
      target.insert(target.end(), std::make_move_iterator(turns.begin()),
                    std::make_move_iterator(turns.end()));
    }
  }
  launch->release.resume();
  sessions_.publish(true);
  if (injection) {
    registry_->bind(injection->token, taskId(reported));
  }
  launching_.erase(id);
  co_return reported;
}

namespace {

// Writes the task tools' MCP configuration to a file of this run's own, owner-only, removed when
// the run ends. A run whose file cannot be written goes ahead without the tools.
Awaitable<std::optional<std::filesystem::path>> writeMCPFile(const AgentToolsInjection &injection) {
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
    logger().error(LogMessage() << "claude 的 MCP 配置写不进去，这一轮不带任务工具："
                                << logPrivate(std::string(error.what())));
  }
  co_return std::nullopt;
}

// Starts the run's process; a start that fails removes the run's MCP file and is refused with
// the reason.
std::shared_ptr<ChildProcess> startRun(Executor executor, ChildProcess::Options options,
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
ClaudeConnector::runOptions(const std::string &program, const std::vector<std::string> &head,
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
  auto tail = fixedTail();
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
ClaudeConnector::runReader(std::shared_ptr<ClaudeControlChannel> channel,
                           std::weak_ptr<ChildProcess> child, std::string workingDirectory,
                           OneShot<std::string> idBox, OneShot<void> finished) {
  auto reader = StreamJSONReader::create(std::nullopt);
  std::weak_ptr<ClaudeConnector> weak = shared_from_this();
  Executor executor = executor_;
  reader->setOnSessionId([idBox](const std::string &id) { idBox.resume(id); });
  reader->setOnControl([weak, channel, workingDirectory,
                        executor](const std::string &line, const std::optional<std::string> &id) {
    auto connector = weak.lock();
    if (!connector) {
      return;
    }
    auto handling = [connector, line, id, channel, workingDirectory]() -> Awaitable<void> {
      connector->holds_.handleControl(line, id, channel, workingDirectory);
      co_return;
    };
    connector->tasks_.spawn(executor, std::move(handling), "claude control request");
  });
  reader->setOnResult([weak, channel, child, executor] {
    channel->close();
    if (auto connector = weak.lock()) {
      connector->tasks_.spawn(executor, endAfterResult(connector->clock_, child),
                              "claude run after its result");
    }
  });
  reader->setOnFinished(
      [weak, idBox, finished, executor, channel](const StreamJSONReader::Result &result) {
        idBox.resumeThrowing(ConnectorError::refusal(std::string(noSessionIdText)));
        auto connector = weak.lock();
        if (!connector) {
          return;
        }
        auto finishing = [connector, finished, result, channel]() -> Awaitable<void> {
          co_await finished.value();
          co_await connector->finish(result, channel);
        };
        connector->tasks_.spawn(executor, std::move(finishing), "claude run end");
      });
  return reader;
}

// A run: the program found, the folder checked (once a turn), the tools' file written, the
// process started with its control channel and output reader, the first line sent, and the
// session id awaited.
Awaitable<ClaudeConnector::Launch>
ClaudeConnector::run(std::vector<std::string> head, std::optional<AgentToolsInjection> injection,
                     std::string workingDirectory, std::string stdinLine, bool folderChecked) {
  auto self = shared_from_this();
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
    mcpFile = co_await writeMCPFile(*injection);
  }
  if (stops_ != stopsBefore) {
    if (mcpFile) {
      std::error_code ignored;
      std::filesystem::remove(*mcpFile, ignored);
    }
    throw ConnectorError::refusal(std::string(stoppedText));
  }
  auto child = startRun(executor_, runOptions(*program, head, injection, mcpFile, workingDirectory),
                        mcpFile);
  const std::uint64_t serial = ++runSerial_;
  startingRuns_[serial] = child;
  auto channel =
      ClaudeControlChannel::make(executor_, ClaudeControlChannel::standardInputOf(child));

  OneShot<std::string> idBox;
  OneShot<void> finished;
  OneShot<void> ended;
  auto reader = runReader(channel, child, workingDirectory, idBox, finished);
  TaskHandle reading = tasks_.spawn(executor_, readOutput(child, reader, ended), "claude output");
  tasks_.spawn(executor_, watchExit(clock_, child, channel, reader, ended, reading, mcpFile),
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
      tasks_.spawn(executor_, terminateTree(child), "claude run without session");
    }
    std::rethrow_exception(failed);
  }
  ownProcesses_[*id] = child;
  controls_[*id] = channel;
  co_return Launch{*id, finished};
}

Awaitable<void> ClaudeConnector::finish(StreamJSONReader::Result result,
                                        std::shared_ptr<ClaudeControlChannel> ended) {
  auto self = shared_from_this();
  ++runEnds_;
  if (!result.sessionId) {
    co_return;
  }
  const std::string id = *result.sessionId;
  // Closes the channel and forgets what was held on it.
  auto closeRun = [this](const std::shared_ptr<ClaudeControlChannel> &channel) {
    channel->close();
    holds_.forgetOn(channel);
  };
  if (auto current = controls_.find(id); current != controls_.end() && current->second != ended) {
    // A newer run of the session (a follow-up after a stop) is under way: the rest is its own.
    closeRun(ended);
    co_return;
  }
  ownProcesses_.erase(id);
  if (auto control = controls_.find(id); control != controls_.end()) {
    auto channel = control->second;
    controls_.erase(control);
    closeRun(channel);
  }
  const Session *known = sessions_.find(id);
  if (!known) {
    co_return;
  }
  std::optional<QueuedTurn> next;
  if (auto waiting = queued_.find(id); waiting != queued_.end()) {
    if (!waiting->second.empty()) {
      next = std::move(waiting->second.front());
      waiting->second.erase(waiting->second.begin());
    }
    if (waiting->second.empty()) {
      queued_.erase(waiting);
    }
  }
  const bool hasNext = next.has_value();
  sessions_.apply(
      ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, known->projectPath),
      [&result, hasNext](Session &session, const ClaudeHookEvent &) {
        if (session.status != TaskStatus::interrupted && !hasNext) {
          if (result.failed) {
            session.setStatus(TaskStatus::failed);
            if (auto diagnosis = ClaudeFailure::diagnosis(result.errorText)) {
              session.failureDiagnosis = diagnosis;
            }
          } else {
            session.setStatus(TaskStatus::completed);
          }
        }
        session.pendingRequest.reset();
        std::string last = text::trimmed(result.lastText.value_or(""));
        if (!last.empty()) {
          session.lastMessage = text::prefix(last, messageLimit);
        }
      });
  if (next) {
    std::exception_ptr failed;
    try {
      // A new id takes the rest of the queue with it (`resume`).
      co_await resume(id, std::move(*next));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      queued_.erase(id);
      std::string message = text::prefix(describeForUser(failed), messageLimit);
      std::optional<FailureDiagnosis> diagnosis;
      if (const auto *carried = diagnosisOf(failed)) {
        diagnosis = *carried;
      }
      std::string cwd;
      if (Session *session = sessions_.find(id)) {
        cwd = session->projectPath;
      }
      sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                      [&message, &diagnosis](Session &session, const ClaudeHookEvent &) {
                        session.setStatus(TaskStatus::failed);
                        session.lastMessage = message;
                        session.failureDiagnosis = diagnosis;
                      });
    }
  }
  sessions_.publish(true);
}

} // namespace kestro
