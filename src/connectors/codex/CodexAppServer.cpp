// Lifecycle of the app-server client: events, start and stop, launching with generation
// numbers, the handshake, exit handling and the restart rule.
#include "connectors/codex/CodexAppServer.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connectors/codex/CodexAppServerInternal.hpp"
#include "connectors/codex/CodexTexts.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Hex.hpp"

namespace kestro::codex {

namespace detail {

const PlatformLogger &appServerLog() {
  static const PlatformLogger log = PlatformLogger::agent("codexappserver");
  return log;
}

} // namespace detail

namespace {

using detail::appServerLog;
using Kind = CodexAppServerError::Reason::Kind;

// Agent text and unclassified notifications may be lost to a slow subscriber; nothing else.
bool isDroppable(const CodexAppServerEvent &event) {
  // Control events such as Started and Exited hold no Notification, so they end at the null check
  // and are kept.
  const auto *published = std::get_if<CodexAppServerEvent::Notification>(&event.value);
  if (published == nullptr) {
    return false;
  }
  const auto &notification = published->notification.value;
  if (std::holds_alternative<CodexNotification::AgentMessageDelta>(notification)) {
    return true;
  }
  const auto *other = std::get_if<CodexNotification::Other>(&notification);
  // These two methods arrive unclassified but must still reach the subscriber, so they are
  // excepted by name.
  return other != nullptr && other->method != "thread/deleted" &&
         other->method != "serverRequest/resolved";
}

} // namespace

// The client must be owned by a shared_ptr: its coroutines call shared_from_this, which throws
// without such an owner, and its background tasks hold weak references taken from it.
std::shared_ptr<CodexAppServer>
CodexAppServer::create(Executor executor, std::shared_ptr<const AgentProcessLauncher> launcher,
                       Configuration configuration, std::shared_ptr<Clock> sleeper) {
  return std::make_shared<CodexAppServer>(std::move(executor), std::move(launcher),
                                          std::move(configuration), std::move(sleeper));
}

CodexAppServer::CodexAppServer(Executor executor,
                               std::shared_ptr<const AgentProcessLauncher> launcher,
                               Configuration configuration, std::shared_ptr<Clock> sleeper)
    : executor_(std::move(executor)), launcher_(std::move(launcher)),
      configuration_(std::move(configuration)), sleeper_(std::move(sleeper)) {}

// ---- events ----------------------------------------------------------------------------------

CodexAppServer::EventStream CodexAppServer::events() {
  // Raised before the old stream is finished. If that stream was number 1, its posted termination
  // finds 2 in forgetSubscription and leaves the new stream attached.
  const std::int64_t subscription = ++eventSubscription_;
  if (eventContinuation_) {
    eventContinuation_->finish();
  }
  auto stream = EventStream::keepingNewest(eventBufferLimit, isDroppable);
  std::weak_ptr<CodexAppServer> weak = weak_from_this();
  Executor executor = executor_;
  // The consumer may end its stream from inside a wait; the clearing runs on the client's
  // executor, and an older subscription that ends late never detaches a newer one.
  stream.setOnTermination([weak, executor, subscription] {
    boost::asio::post(executor, [weak, subscription] {
      if (auto self = weak.lock()) {
        self->forgetSubscription(subscription);
      }
    });
  });
  eventContinuation_ = stream;
  return stream;
}

void CodexAppServer::forgetSubscription(std::int64_t subscription) {
  if (eventSubscription_ == subscription) {
    eventContinuation_.reset();
  }
}

void CodexAppServer::publish(CodexAppServerEvent event) {
  if (eventContinuation_) {
    eventContinuation_->push(std::move(event));
  }
}

// ---- start, launch, stop ---------------------------------------------------------------------

void CodexAppServer::start() {
  // This also returns while a restart is waiting, so a second call does not cut the delay short.
  if (active_) {
    return;
  }
  active_ = true;
  launchProcess();
}

void CodexAppServer::launchProcess() {
  // The check on the live process keeps the client to one process at a time, whichever path leads
  // here.
  if (!active_ || live_) {
    return;
  }
  // Failed launches count as well: if the first attempt fails, the next one is generation 2. The
  // scheduled restart relies on this number to tell whether another launch has happened since.
  const std::int64_t generation = ++generation_;
  std::array<std::uint8_t, 6> life{};
  crypto::publicRandomBytes(life);
  // Renewed before the launch is tried, so a failed attempt changes the life too.
  life_ = hex(life);
  std::shared_ptr<AgentProcess> handle;
  try {
    handle = launcher_->launch(executor_);
  } catch (...) {
    const auto error = std::current_exception();
    const FailureDiagnosis *diagnosis = diagnosisOf(error);
    // Kept so that notRunning() can tell later callers why there is no process; the next
    // successful launch clears it.
    launchFailureDiagnosis_ =
        diagnosis ? std::optional<FailureDiagnosis>(*diagnosis) : std::nullopt;
    appServerLog().error(LogMessage() << "起 codex app-server 失败（第 " << generation << " 代）："
                                      << logPublic(describeForLog(error)));
    // No process ran, so the status is a fixed -1, and this event has no Started before it for the
    // same generation.
    publish({CodexAppServerEvent::Exited{AgentProcessExit{-1, std::string(texts::launchExitReason)},
                                         configuration_.restartDelay}});
    scheduleRestart(generation);
    return;
  }
  launchFailureDiagnosis_.reset();
  auto live = std::make_shared<Live>(generation, std::move(handle));
  // Must be set before the tasks start, because they recognise their process as the current one by
  // comparing with this pointer.
  live_ = live;
  appServerLog().info(LogMessage() << "codex app-server 起来了（第 " << generation << " 代）");
  publish({CodexAppServerEvent::Started{generation}});

  // The tasks own the process record but only refer to the client, so a running task does not by
  // itself keep an abandoned client alive.
  std::weak_ptr<CodexAppServer> weak = weak_from_this();
  live->readLoop = tasks_.spawn(executor_, runReadLoop(weak, live), "codex read loop");
  live->handshake = tasks_.spawn(executor_, runHandshake(weak, live), "codex handshake");
}

void CodexAppServer::stop() {
  // Cleared first, so that neither scheduleRestart nor relaunch can bring up another process from
  // here on.
  active_ = false;
  if (restartTask_) {
    restartTask_.cancel();
    restartTask_ = {};
  }
  // Detaching the record before cancelling makes handshakeFailed and handleExit treat this process
  // as stale.
  if (auto live = std::exchange(live_, nullptr)) {
    // The cancelled read loop finds its process no longer current: no `exited` follows.
    live->readLoop.cancel();
    live->handshake.cancel();
    live->resume.cancel();
    live->handle->terminate();
  }
  failAllInFlight(CodexAppServerError(Kind::notRunning, std::string(texts::stopped)));
  clearServerRequests();
  pendingResumes_.clear();
}

Awaitable<void> CodexAppServer::shutdown() {
  // Keeps the client alive across the wait, as the tasks being awaited hold it only weakly.
  auto self = shared_from_this();
  self->stop();
  co_await self->tasks_.shutdown();
}

// ---- handshake -------------------------------------------------------------------------------

Awaitable<void> CodexAppServer::runHandshake(std::weak_ptr<CodexAppServer> weak,
                                             std::shared_ptr<Live> live) {
  std::exception_ptr failure;
  try {
    auto self = weak.lock();
    if (!self) {
      throw CodexAppServerError(Kind::notRunning, std::string(texts::notReady));
    }
    JSONValue clientInfo = JSONValue::object({{"name", self->configuration_.clientName},
                                              {"version", self->configuration_.clientVersion}});
    std::optional<JSONValue> params = JSONValue::object({{"clientInfo", clientInfo}});
    std::string method = "initialize";
    const Duration timeout = self->configuration_.requestTimeout;
    // Calls perform directly: request() waits for the handshake first, so using it here would make
    // the handshake wait for itself.
    co_await self->perform(std::move(method), std::move(params), timeout, live);
    CodexOutgoingMessage initialized{CodexOutgoingMessage::Notification{"initialized", {}}};
    // Sent only once `initialize` has been answered; a failure of either step skips the success
    // flag and lands in the catch below.
    co_await self->send(std::move(initialized), live);
    live->handshakeSucceeded = true;
    self->publish({CodexAppServerEvent::Ready{live->generation}});
    live->resume =
        self->tasks_.spawn(self->executor_, resumeControlledThreads(weak, live), "codex resume");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Waiters read the outcome from the process's record; nothing escapes the task.
    live->handshakeFailure = failure;
    if (auto self = weak.lock()) {
      self->handshakeFailed(live, failure);
    }
  }
}

void CodexAppServer::handshakeFailed(const std::shared_ptr<Live> &live, std::exception_ptr error) {
  // After stop() or an exit the record is no longer current, so a handshake cancelled by them ends
  // here without a log line or another terminate.
  if (live_ != live) {
    return;
  }
  appServerLog().error(LogMessage()
                       << "Codex 握手失败：" << logPublic(describeForUserOrLog(error)));
  // The end of the process reaches the read loop, and the ordinary restart follows.
  live->handle->terminate();
}

Awaitable<void> CodexAppServer::waitForHandshake() {
  auto self = shared_from_this();
  // The member may be replaced during the wait, so a local copy makes sure the outcome is read
  // from the same process whose handshake was joined.
  auto live = self->live_;
  if (!live || !live->handshake) {
    throw self->notRunning();
  }
  co_await live->handshake.join();
  if (live->handshakeSucceeded) {
    co_return;
  }
  if (!live->handshakeFailure || isCancellation(live->handshakeFailure)) {
    // Cut short by the end of its process: no handshake will come.
    throw CodexAppServerError(Kind::notRunning, std::string(texts::notReady));
  }
  // Errors of other types are wrapped, so callers have to handle CodexAppServerError alone.
  try {
    std::rethrow_exception(live->handshakeFailure);
  } catch (const CodexAppServerError &) {
    throw;
  } catch (...) {
    throw CodexAppServerError(Kind::notRunning, describeForUserOrLog(std::current_exception()));
  }
}

CodexAppServerError CodexAppServer::notRunning() const {
  return CodexAppServerError(Kind::notRunning, std::string(texts::notReady),
                             launchFailureDiagnosis_);
}

// ---- exit and restart ------------------------------------------------------------------------

Awaitable<void> CodexAppServer::handleExit(std::shared_ptr<Live> live) {
  auto self = shared_from_this();
  // stop() has already emptied the member, so its process leaves here without an event or a
  // restart.
  if (self->live_ != live) {
    co_return;
  }
  self->live_.reset();
  // Ending the handshake wakes the callers joined on it in waitForHandshake, which then report
  // that the client is not ready.
  live->handshake.cancel();
  live->resume.cancel();

  // Meanwhile the client has no process; other operations run and may start a new one. A
  // process that closed its output but lives on is ended after a grace.
  const AgentProcessExit exit =
      co_await waitForExitAfterOutput(live->handle, self->sleeper_, outputEndGrace);
  // If stop() and start() both ran during the wait, the generation has moved on, say from 4 to 5.
  // The late exit of 4 must not fail the requests or clear the threads that now belong to 5.
  if (self->generation_ != live->generation) {
    co_return;
  }

  // Gathered before the loop below clears the running flags, which would otherwise lose track of
  // the threads to resume.
  self->pendingResumes_ = self->runningControlledThreads();
  for (const auto &threadId : self->pendingResumes_) {
    self->threads_[threadId].running = false;
  }
  self->failAllInFlight(CodexAppServerError::processExited(texts::inFlightRequests));
  self->clearServerRequests();

  // Read after the wait, because stop() may have run meanwhile without changing the generation. In
  // that case no restart is scheduled and the queued resumptions are dropped.
  const bool active = self->active_;
  appServerLog().error(LogMessage() << "codex app-server 退出（第 " << self->generation_
                                    << " 代，status=" << exit.status << "），"
                                    << logPublic(active ? "准备重启" : "不重启"));
  std::optional<Duration> restartingIn;
  if (active) {
    restartingIn = self->configuration_.restartDelay;
  }
  // Published before the restart is scheduled, so subscribers see this exit ahead of the next
  // Started.
  self->publish({CodexAppServerEvent::Exited{exit, restartingIn}});
  if (active) {
    self->scheduleRestart(self->generation_);
  } else {
    self->pendingResumes_.clear();
  }
}

void CodexAppServer::scheduleRestart(std::int64_t after) {
  if (!active_) {
    return;
  }
  // At most one restart waits at a time; a newer one replaces it and begins its delay afresh.
  if (restartTask_) {
    restartTask_.cancel();
  }
  // The wait uses copies and a weak reference, so the client may be destroyed during the delay;
  // the lock then fails and nothing is launched.
  std::weak_ptr<CodexAppServer> weak = weak_from_this();
  auto sleeper = sleeper_;
  const Duration delay = configuration_.restartDelay;
  auto restart = [weak, sleeper, delay, after]() -> Awaitable<void> {
    co_await sleeper->sleepFor(delay);
    if (auto self = weak.lock()) {
      self->relaunch(after);
    }
  };
  restartTask_ = tasks_.spawn(executor_, std::move(restart), "codex restart");
}

void CodexAppServer::relaunch(std::int64_t after) {
  // The restart applies only to the generation it was scheduled for: one scheduled after 3 does
  // nothing once the number is 4, even if launch 4 has no process any more.
  if (!active_ || live_ || generation_ != after) {
    return;
  }
  // This code runs inside the restart task itself. Dropping the handle first means that, if the
  // launch fails, scheduleRestart finds no task to cancel and does not cancel the one it is
  // running in.
  restartTask_ = {};
  launchProcess();
}

} // namespace kestro::codex
