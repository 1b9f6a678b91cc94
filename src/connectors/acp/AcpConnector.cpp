/*
 * Starts, shares and ends the one process of an agent, and forwards turns, lists, transcripts and
 * reverse links to the helpers that handle them. `ensureRunning` returns the live process or joins
 * a launch in progress; `launch` wires the streams to a peer, performs the handshake and only then
 * sets `running_`. Every launch takes a number from `generation_`, and `shutDownProcess` raises it
 * as well, so work that resumes after an await can tell that it is out of date. When the output
 * ends, `readOutput` closes the peer and `processExited` clears the state and reports it.
 */
#include "connectors/acp/AcpConnector.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/acp/AcpStdinWriter.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Error.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  // Made at the first call and kept until the program ends, so the address given to the stdin
  // writer stays valid.
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

} // namespace

// ---- construction ----------------------------------------------------------------------------

std::shared_ptr<AcpConnector> AcpConnector::make(Executor executor, Configuration configuration) {
  return std::make_shared<AcpConnector>(std::move(executor), std::move(configuration));
}

namespace {
// A probe given in the configuration wins over the live one. This runs while the constructor is
// still initializing members, so it gets all it needs as arguments.
DirectoryProbe probeFor(const std::optional<DirectoryProbe> &given, const std::string &home,
                        const std::shared_ptr<Clock> &clock) {
  if (given) {
    return *given;
  }
  return DirectoryProbe::live(home, clock, DirectoryProbe::defaultTimeout);
}
} // namespace

// Members are initialized in the order of their declaration, not in the order written here. `id_`
// and `identity_` read the spec before `spec_` moves it away, and `directoryProbe_` and
// `launcher_` use `clock_`, so moving fields in the class can break this. An empty home folder
// means the system's, both for the probe and for the agent's working directory.
AcpConnector::AcpConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), clock_(Clock::required(configuration.clock, "AcpConnector")),
      id_(configuration.spec.id),
      identity_(configuration.identity.value_or(AcpTaskIdentity::acp(configuration.spec.id))),
      spec_(std::move(configuration.spec)), store_(std::move(configuration.store)),
      tools_(std::move(configuration.tools)), registry_(std::move(configuration.registry)),
      archive_(std::move(configuration.archive)),
      historyReader_(std::move(configuration.historyReader)),
      directoryProbe_(probeFor(configuration.directoryProbe,
                               configuration.homeDirectory.empty() ? System::homeDirectory()
                                                                   : configuration.homeDirectory,
                               clock_)),
      onHealth_(std::move(configuration.onHealth)),
      onTasksChanged_(std::move(configuration.onTasksChanged)),
      launcher_(configuration.launcher ? std::move(configuration.launcher)
                                       : AcpLaunchRequest::subprocessOn(clock_)),
      clientVersion_(std::move(configuration.clientVersion)),
      initializeTimeout_(configuration.initializeTimeout),
      homeDirectory_(configuration.homeDirectory.empty() ? System::homeDirectory()
                                                         : configuration.homeDirectory),
      baseEnvironment_(std::move(configuration.baseEnvironment)),
      idle_(*this, configuration.idleTimeout) {}

// ---- small helpers ---------------------------------------------------------------------------

std::string AcpConnector::nowText() const { return ProtocolJSON::timestamp(clock_->wallNow()); }

Awaitable<void> AcpConnector::reportHealth(ConnectorInfo::Status status,
                                           std::optional<std::string> detail,
                                           bool handshakeFailed) {
  auto self = shared_from_this();
  // Recorded before the callback and even without one, so `reportRecovered` compares with the
  // newest status while the owner is still handling it.
  self->reportedHealth_ = status;
  if (self->onHealth_) {
    auto report = self->onHealth_;
    std::string agent = self->id_;
    co_await report(agent, status, std::move(detail), handshakeFailed);
  }
}

Awaitable<void> AcpConnector::reportRecovered() {
  // Only a bad status is lifted; when the last report was ok nothing is sent, so repeated
  // successes do not repeat the report.
  if (reportedHealth_ == ConnectorInfo::Status::degraded ||
      reportedHealth_ == ConnectorInfo::Status::error) {
    std::optional<std::string> noDetail;
    co_await reportHealth(ConnectorInfo::Status::ok, noDetail, false);
  }
}

Awaitable<void> AcpConnector::tasksChanged() {
  if (onTasksChanged_) {
    // The copy keeps the callable, and whatever it captured, alive until its coroutine has ended.
    auto callback = onTasksChanged_;
    co_await callback();
  }
}

std::string AcpConnector::sessionId(const std::string &taskId) const {
  if (auto session = identity_.sessionId(taskId)) {
    return *session;
  }
  // Throws instead of returning an empty id, so a task of another agent never leads to a request.
  throw ConnectorError::refusal("任务 id 不属于这个 agent：" + taskId);
}

std::vector<AcpMcpServer>
AcpConnector::mcpServers(const std::optional<AgentToolsInjection> &injection) const {
  if (!injection) {
    return {};
  }
  return {AcpMcpServer::kestro(*injection)};
}

// ---- getting the process ---------------------------------------------------------------------

Awaitable<AcpConnector::Running>
AcpConnector::ensureRunning(std::optional<std::string> missingCommand) {
  auto self = shared_from_this();
  // The order of these checks matters: shutdown refuses even while a process runs, a live process
  // is reused, a launch in progress is joined, and only a new launch needs an executable. Callers
  // that arrive together thus share one process.
  if (self->isShutDown_) {
    throw ConnectorError::refusal("Kestro 正在退出");
  }
  if (self->running_) {
    co_return *self->running_;
  }
  if (self->starting_) {
    // A copy, because `starting_` can be cleared or replaced during the await; the caller still
    // gets the outcome of the launch it joined.
    auto shared = self->starting_;
    Running running = co_await shared.result();
    co_return running;
  }
  if (!self->spec_.executable) {
    throw ConnectorError::refusal(
        missingCommand.value_or(self->spec_.name + " 没有配置启动命令，没法从手机新建任务"));
  }
  // Taken before the launch starts, so that each later check can compare with it. Marks of earlier
  // launches can be dropped, because `processExited` adds one only for the current number.
  const std::int64_t g = ++self->generation_;
  self->exitedEarly_.clear();

  AcpLaunchRequest request;
  request.executable = *self->spec_.executable;
  request.arguments = self->spec_.arguments;
  request.environment =
      AgentBinary::environment(request.executable, self->spec_.environment,
                               self->baseEnvironment_.value_or(System::currentEnvironment()));
  // The process starts in the home folder, not in a project: one process serves many sessions, and
  // each of them sends its own `cwd`.
  request.workingDirectory = self->homeDirectory_;

  // The launch is a task of the connector, so its result can be shared by every caller that finds
  // `starting_` set.
  auto work = [self, request, g]() { return launch(self, request, g); };
  auto launching =
      AcpSharedTask<Running>::start(self->tasks_, self->executor_, std::move(work), "acp launch");
  // Nothing is awaited between the checks above and this line, so a second caller on the executor
  // cannot start another process.
  self->starting_ = launching;
  std::optional<Running> running;
  std::exception_ptr failed;
  try {
    Running launched = co_await launching.result();
    running = std::move(launched);
  } catch (...) {
    failed = std::current_exception();
  }
  // Cleared only while it is still this launch. Say launch 1 is under way, a stop raises the
  // number to 2, and a new call starts launch 3: the end of launch 1 must leave `starting_` alone.
  if (self->starting_ == launching) {
    self->starting_ = {};
  }
  if (failed) {
    std::rethrow_exception(failed);
  }
  co_return *running;
}

// Runs from process start to a usable connection, or throws to everyone waiting for the launch. It
// takes the connector as a shared pointer, so the frame keeps it alive throughout.
Awaitable<AcpConnector::Running> AcpConnector::launch(std::shared_ptr<AcpConnector> self,
                                                      AcpLaunchRequest request, std::int64_t g) {
  std::shared_ptr<AgentProcess> handle = co_await startProcess(self, request, g);

  // Lines go out through one writer, in the order the peer sent them. A write that fails means
  // the agent no longer reads: the peer is closed with the error, so that every waiting request
  // fails with it, and the process is ended.
  auto outgoing = AsyncQueue<std::string>::unbounded();
  auto progress = std::make_shared<StdinProgress>();
  auto send = [outgoing, progress](std::string line) {
    // Counted before the push, so a line is already in the count when the writer takes it.
    ++progress->queued;
    outgoing.push(std::move(line));
  };
  std::shared_ptr<JSONRPCPeer> peer = JSONRPCPeer::create(self->executor_, send, self->clock_);
  std::weak_ptr<JSONRPCPeer> weakPeer = peer;
  self->tasks_.spawn(self->executor_,
                     writeAgentStdin(outgoing, handle, weakPeer, &logger(), progress), "acp stdin");
  // Done before the reader is spawned, so the agent's first message already finds the handlers.
  answerAgent(self, *peer);
  // The reader lasts as long as the process; a strong pointer would keep the connector alive for
  // all that time.
  std::weak_ptr<AcpConnector> weak = self;
  self->tasks_.spawn(self->executor_, readOutput(weak, handle, peer, outgoing, self->clock_, g),
                     "acp stdout");

  AcpClient client(peer);
  const AcpCapabilities capabilities = co_await handshake(self, client, handle, g);
  // A stop or a changed command during the handshake has raised the number. `running_` was still
  // empty then, so `shutDownProcess` had no process to end, and it has to be ended here.
  if (self->generation_ != g) {
    handle->terminate();
    throw ConnectorError::refusal(self->spec_.name + " 已停止");
  }
  // The agent can answer the handshake and exit before this point. `processExited` then finds no
  // `running_` to clear and leaves a mark instead; without this check a dead process would be
  // handed out.
  if (self->exitedEarly_.contains(g)) {
    handle->terminate();
    std::string message = "agent 进程启动后立即退出了";
    ConnectorError error = co_await self->launchFailed(message, g, true);
    throw error;
  }
  Running running{handle, client, capabilities, g, progress};
  // From here on other callers get this process. The local copy is what is returned, since
  // `running_` may be reset while the health report is awaited.
  self->running_ = running;
  // Outlives the process, so the capabilities stay known after an exit; `update` clears them when
  // the command changes.
  self->knownCapabilities_ = capabilities;
  self->idle_.schedule();
  std::optional<std::string> noDetail;
  co_await self->reportHealth(ConnectorInfo::Status::ok, noDetail, false);
  co_return running;
}

Awaitable<std::shared_ptr<AgentProcess>>
AcpConnector::startProcess(std::shared_ptr<AcpConnector> self, AcpLaunchRequest request,
                           std::int64_t g) {
  std::shared_ptr<AgentProcess> handle;
  std::exception_ptr startFailure;
  try {
    auto processLauncher = self->launcher_(request);
    handle = processLauncher->launch(self->executor_);
  } catch (...) {
    // Kept for use after the handler, because co_await is not allowed inside a catch block;
    // `handshake` does the same.
    startFailure = std::current_exception();
  }
  if (startFailure) {
    std::string message = describe(startFailure);
    ConnectorError error = co_await self->launchFailed(message, g, true);
    throw error;
  }
  co_return handle;
}

void AcpConnector::answerAgent(const std::shared_ptr<AcpConnector> &self, JSONRPCPeer &peer) {
  // Weak, because the connector holds the peer through `running_` and the peer holds these
  // handlers: a strong pointer would close a cycle and neither would be freed.
  std::weak_ptr<AcpConnector> weak = self;
  JSONRPCPeer::RequestHandler onRequest = [weak](std::string method,
                                                 JSONValue params) -> Awaitable<JSONValue> {
    auto connector = weak.lock();
    if (!connector) {
      throw JSONRPCError(JSONRPCError::internalError, "Kestro 已停止");
    }
    // Left empty, as the message came over the process's own streams and not over a reverse link.
    std::optional<UUID> link;
    JSONValue result =
        co_await connector->handleAgentRequest(std::move(method), std::move(params), link);
    co_return result;
  };
  JSONRPCPeer::NotificationHandler onNotification = [weak](std::string method,
                                                           JSONValue params) -> Awaitable<void> {
    // A notification expects no answer, so it is dropped once the connector is gone, whereas a
    // request gets an error above.
    if (auto connector = weak.lock()) {
      std::optional<UUID> link;
      co_await connector->handleAgentNotification(std::move(method), std::move(params), link);
    }
  };
  peer.setHandlers(std::move(onRequest), std::move(onNotification));
}

Awaitable<void> AcpConnector::readOutput(std::weak_ptr<AcpConnector> weak,
                                         std::shared_ptr<AgentProcess> handle,
                                         std::shared_ptr<JSONRPCPeer> peer,
                                         AsyncQueue<std::string> outgoing,
                                         std::shared_ptr<Clock> clock, std::int64_t g) {
  for (;;) {
    std::optional<std::string> chunk;
    std::exception_ptr failed;
    try {
      chunk = co_await handle->readStdout();
    } catch (...) {
      failed = std::current_exception();
    }
    // A cancelled read leaves at once, without closing the peer or reporting an exit. Any other
    // failure is handled like the end of the output.
    if (failed && isCancellation(failed)) {
      std::rethrow_exception(failed);
    }
    if (failed || !chunk) {
      break;
    }
    co_await peer->receive(std::move(*chunk));
  }
  // An agent whose output has ended can answer nothing more, yet it may live on (its stream
  // closed, some other work keeping it up): ended after a grace, its waiting requests fail and
  // the next command starts a fresh process.
  AgentProcessExit exit = co_await waitForExitAfterOutput(handle, clock, outputEndGrace);
  // First the writer gets its end, then the waiting requests fail with the exit's description, and
  // only then does the connector report the exit.
  outgoing.finish();
  peer->close(exitDescription(exit));
  // Locked only now, so that waiting for output does not keep the connector alive; if it is gone,
  // there is nobody to tell.
  if (auto connector = weak.lock()) {
    co_await connector->processExited(g, exit);
  }
}

Awaitable<AcpCapabilities> AcpConnector::handshake(std::shared_ptr<AcpConnector> self,
                                                   AcpClient client,
                                                   std::shared_ptr<AgentProcess> handle,
                                                   std::int64_t g) {
  AcpCapabilities capabilities;
  std::exception_ptr handshakeFailure;
  try {
    std::string version = self->clientVersion_;
    Duration limit = self->initializeTimeout_;
    capabilities = co_await client.initialize(version, limit);
  } catch (...) {
    handshakeFailure = std::current_exception();
  }
  if (handshakeFailure) {
    // Needed for every failure, cancellation included: `running_` does not hold the handle yet, so
    // a stop could not end the process.
    handle->terminate();
    if (isCancellation(handshakeFailure)) {
      std::rethrow_exception(handshakeFailure);
    }
    auto peerError = errorAs<JSONRPCPeerError>(handshakeFailure);
    // A time-out is reported with `handshakeFailed` false and any other failure, such as a wrong
    // version, with true, so the owner can tell an agent that did not answer in time from one that
    // failed.
    const bool timedOut = peerError && peerError->kind() == JSONRPCPeerError::Kind::timeout;
    std::string message = describe(handshakeFailure);
    ConnectorError error = co_await self->launchFailed(message, g, !timedOut);
    throw error;
  }
  co_return capabilities;
}

Awaitable<ConnectorError> AcpConnector::launchFailed(std::string message, std::int64_t generation,
                                                     bool handshakeFailed) {
  auto self = shared_from_this();
  // An outdated launch stays silent, so it cannot overwrite the health of a newer one. The error
  // is still returned, and the caller throws it to whoever waits.
  if (generation == self->generation_) {
    std::optional<std::string> detail = message;
    co_await self->reportHealth(ConnectorInfo::Status::error, detail, handshakeFailed);
  }
  co_return ConnectorError(std::move(message), true, std::nullopt);
}

Awaitable<void> AcpConnector::processExited(std::int64_t generation, AgentProcessExit exit) {
  auto self = shared_from_this();
  // An exit is one of three cases: the live process died, the current launch has not been
  // published yet, or the process is an old one and is ignored. If process 4 was stopped on
  // purpose, the number is already 5 and `running_` is empty, so its exit matches neither branch
  // and no error is reported.
  if (self->running_ && self->running_->generation == generation) {
    // Cleared before the first await, so a command that arrives during the reports starts a fresh
    // process instead of using the dead one.
    self->running_.reset();
    self->forgetProcessSessions();
    logger().error(LogMessage() << "acp agent " << logPublic(self->id_)
                                << " exited unexpectedly, status " << logPublic(exit.status));
    std::string detail = "agent 进程意外退出（退出码 " + std::to_string(exit.status) + "）";
    // With status 1 and the reason "x" the detail reads agent 进程意外退出（退出码 1）：x.
    if (exit.reason) {
      detail += "：" + *exit.reason;
    }
    std::optional<std::string> reported = detail;
    co_await self->reportHealth(ConnectorInfo::Status::error, reported, false);
    co_await self->tasksChanged();
  } else if (generation == self->generation_) {
    self->exitedEarly_.insert(generation);
  }
}

// ---- ending the process ----------------------------------------------------------------------

void AcpConnector::shutDownProcess() {
  // Raised even when no process is running, because a launch may be under way: it sees the
  // difference after its handshake and ends its own process.
  ++generation_;
  // The next `ensureRunning` then starts a launch of its own instead of joining the outdated one.
  starting_ = {};
  if (!running_) {
    return;
  }
  // Moved out and cleared first, so whatever the calls below set off no longer finds a running
  // process. `cutOff` gets the number of the process being ended, not the raised one.
  Running taken = std::move(*running_);
  running_.reset();
  turns_.cutOff(taken.generation);
  forgetProcessSessions();
  taken.handle->terminate();
}

// Used both for a crash and for a deliberate stop, so that a later process does not inherit
// sessions counted as loaded or requests that only the old one could receive answers to.
void AcpConnector::forgetProcessSessions() {
  sessions_.unloadAll();
  permissions_.cancelProcessOwned();
}

void AcpConnector::update(AcpAgentSpec spec) {
  // Compared before the move overwrites the old spec. Only what the process was started with
  // forces a stop; a new name or default is merely stored. `id_` and `identity_` keep their values
  // from construction.
  const bool changed = spec.executable != spec_.executable || spec.arguments != spec_.arguments ||
                       spec.environment != spec_.environment;
  spec_ = std::move(spec);
  if (changed) {
    knownCapabilities_.reset();
    shutDownProcess();
  }
}

Awaitable<void> AcpConnector::stop() {
  auto self = shared_from_this();
  // Comes before the process is ended and the links are released, while there is still somebody to
  // receive the answers.
  self->permissions_.cancelAll();
  co_await self->stopSubprocess();
  // A copy, so that releasing a link cannot disturb the loops.
  const std::map<UUID, ReverseLink> links = self->reverse_.links();
  for (const auto &[link, reverse] : links) {
    co_await self->reverse_.release(link);
  }
  // Closing waits until every link has been released, so a close function that calls back finds
  // its link already gone.
  for (const auto &[link, reverse] : links) {
    if (reverse.close) {
      reverse.close();
    }
  }
}

// Ends only the process: reverse links stay, and as `isShutDown_` is not set, the next command may
// start the agent again.
Awaitable<void> AcpConnector::stopSubprocess() {
  auto self = shared_from_this();
  // First, so that the idle timer cannot act on a process that is already being ended.
  self->idle_.cancel();
  self->forgetProcessSessions(); // answers the held requests of process-owned sessions
  self->shutDownProcess();
  co_await self->turns_.endAll();
}

Awaitable<void> AcpConnector::shutdown() {
  auto self = shared_from_this();
  // Set before the first await, so `ensureRunning` refuses from now on and no new process can
  // appear while `stop` is working. The connector's own tasks, the launch and stream tasks among
  // them, end last.
  self->isShutDown_ = true;
  co_await self->stop();
  co_await self->tasks_.shutdown();
}

// ---- sessions and transcripts ----------------------------------------------------------------

Awaitable<TranscriptPage> AcpConnector::entries(std::string taskId, int limit) {
  // Like most of the forwarding methods below, this is no coroutine itself: the helper's awaitable
  // goes straight to the caller, with the arguments moved into it.
  return sessions_.entries(std::move(taskId), limit);
}

std::optional<TranscriptPage> AcpConnector::completeTranscript(const std::string &taskId,
                                                               int limit) const {
  return sessions_.completeTranscript(taskId, limit);
}

bool AcpConnector::isInProcess(const std::string &taskId) const {
  return sessions_.isInProcess(taskId);
}

bool AcpConnector::isRunningTurn(const std::string &taskId) const {
  return sessions_.isRunningTurn(taskId);
}

// Takes a session id, unlike the two queries above, which take a task id.
bool AcpConnector::isInUse(const std::string &sessionId) const {
  return sessions_.isInUse(sessionId);
}

// ---- session lists ---------------------------------------------------------------------------

Awaitable<void> AcpConnector::refreshList() { return lists_.refresh(); }

Awaitable<void> AcpConnector::refreshLocalSessions() { return lists_.refreshLocal(); }

Awaitable<bool> AcpConnector::forgetDeleted(std::set<std::string> present, WallTime since,
                                            WallTime until) {
  return lists_.forgetDeleted(std::move(present), since, until);
}

Awaitable<void> AcpConnector::noteSeen(std::set<std::string> ids) {
  return lists_.noteSeen(std::move(ids));
}

Awaitable<std::vector<TaskRecord>> AcpConnector::staticTasks() { return lists_.tasks(); }

bool AcpConnector::isListBaselined() const { return lists_.isBaselined(); }

// ---- turns ---------------------------------------------------------------------------------

Awaitable<ConnectorOutcome> AcpConnector::start(std::string projectPath, std::string prompt,
                                                ImageFiles images, TaskMadeReport taskMade) {
  return turns_.start(std::move(projectPath), std::move(prompt), std::move(images),
                      std::move(taskMade));
}

Awaitable<ConnectorOutcome> AcpConnector::followUp(std::string taskId, std::string prompt,
                                                   ImageFiles images) {
  return turns_.followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpConnector::interrupt(std::string taskId) {
  return turns_.interrupt(std::move(taskId));
}

// ---- reverse links ---------------------------------------------------------------------------

void AcpConnector::attachReverse(UUID link, ReverseLink reverse) {
  reverse_.attach(link, std::move(reverse));
}

Awaitable<bool> AcpConnector::releaseReverse(UUID link) { return reverse_.release(link); }

Awaitable<void> AcpConnector::handleReverseNotification(std::string method, JSONValue params,
                                                        UUID link) {
  // Goes to the reverse-link helper with the link it came from, while notifications from the
  // process go to `handleAgentNotification` with none.
  return reverse_.handleNotification(std::move(method), std::move(params), link);
}

bool AcpConnector::hasReverseLink(const UUID &link) const { return reverse_.has(link); }

std::optional<UUID> AcpConnector::reverseOwner(const std::string &sessionId) const {
  return reverse_.owner(sessionId);
}

} // namespace kestro::acp
