// The daemon's life: start-up in a fixed order, the main loop, signals and the orderly stop.

#include "host_kit/daemon/Daemon.hpp"

#include "connectors/ConnectorProbeWatch.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "async/Async.hpp"
#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "platform/Console.hpp"
#include "platform/DaemonSupport.hpp"
#include "platform/LogFile.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

void writeError(std::string_view text) { System::writeStandardError(text); }

struct SignalState {
  explicit SignalState(boost::asio::io_context &context)
      : signals(context), work(context.get_executor()) {
    for (int signal : System::terminationSignals()) {
      signals.add(signal);
    }
  }
  boost::asio::signal_set signals;
  std::optional<WorkGuard> work;
};

} // namespace

Daemon::Daemon(HostPaths paths, Environment environment, bool background)
    : paths_(std::move(paths)), environment_(std::move(environment)), background_(background),
      clock_(Clock::system()) {}

Daemon::Daemon(HostPaths paths, Environment environment, std::shared_ptr<AgentHost> host,
               std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)), environment_(std::move(environment)),
      clock_(Clock::required(std::move(clock), "Daemon")), host_(std::move(host)) {}

Daemon::~Daemon() {
  {
    std::lock_guard guard(watchdogMutex_);
    stopFinished_ = true;
  }
  watchdogWake_.notify_all();
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
}

void Daemon::log(std::string_view message) {
  // Through the logger, so that these lines carry the local time and a level like the others.
  static const PlatformLogger daemonLog = PlatformLogger::agent("daemon");
  daemonLog.info(LogMessage() << logPublic(std::string("kestro: ") + std::string(message)));
}

int Daemon::run() {
  System::installCrashReporter();
  System::ignoreBrokenPipeSignal();

  try {
    lock_ = std::make_unique<InstanceLock>(paths_.lockFileURL(), lockPatience);
  } catch (const InstanceLock::Failure &failure) {
    writeError("kestro: " + failure.userMessage() + "\n");
    return 2;
  } catch (...) {
    writeError("kestro: " + describeForUser(std::current_exception()) + "\n");
    return 1;
  }

  try {
    // Never made owner-only through a link put in its place: the admin socket's start then says
    // what is wrong with it.
    HostPaths::makeSocketDirectory(paths_.runtimeDirectory);
  } catch (...) {
  }
  if (!background_) {
    // In the foreground the lines go to the terminal and, as in the background, to the log file
    // that `kestro logs` reads.
    try {
      HostPaths::makePrivateDirectory(paths_.dataDirectory);
    } catch (...) {
    }
    ServiceInstaller::rotateLog(paths_.logFileURL(), ServiceInstaller::daemonLogLimit);
    try {
      auto file = std::make_shared<FileDescriptor>(System::openLogFile(paths_.logFileURL()));
      PlatformLogger::alsoCopyTo(
          [file](std::string_view line) { (void)System::appendToLog(*file, line); });
    } catch (const System::Failure &) {
      // A log that cannot be opened (a link in its place) costs the copy, never the start.
    }
  }
  // Started again: whatever `kestro down` asked of the tray is over.
  std::error_code ignored;
  std::filesystem::remove(paths_.stoppedMarkerURL(), ignored);
  // A temporary file of an atomic write that no writer holds (the command line and the windows
  // write here too) is one a killed run left behind; it may hold a prompt or a secret.
  if (std::size_t removed = System::removeAtomicWriteLeftovers(paths_.configDirectory)) {
    log("清理了上次中断留下的 " + std::to_string(removed) + " 个临时文件");
  }
  try {
    System::writeRuntimeFile(std::to_string(PlatformProcess::currentPID()) + "\n",
                             paths_.pidFileURL());
  } catch (...) {
  }
  OldCopies::removeIn(std::filesystem::path(RunningProgram::executablePath()).parent_path());

  context_ = std::make_unique<boost::asio::io_context>();
  MainContextBinding binding(*context_);
  // Everything from here on runs on the main context, the daemon's main loop.
  boost::asio::post(*context_, [this] {
    if (!startServing()) {
      exitCode_ = 1;
      context_->stop();
    }
  });
  context_->run();

  // The stop ran to its end; the host's last handlers are let go with the context.
  admin_.reset();
  signals_.reset();
  probeWatch_.reset();
  host_.reset();
  context_.reset();
  return exitCode_;
}

bool Daemon::startServing() {
  auto executor = context_->get_executor();
  host_ = makeHost(executor, paths_, environment_, clock_);

  std::weak_ptr<Daemon> weak = weak_from_this();
  AdminServer::Handler handler = [weak](AdminRequest request) -> Awaitable<AdminResponse> {
    auto self = weak.lock();
    if (!self) {
      co_return AdminResponse::failure(std::string(stoppingText));
    }
    AdminResponse response = co_await self->handle(std::move(request));
    co_return response;
  };
  AdminServer::Options options;
  options.handlerTimeout = adminHandlerTimeout;
  options.clock = clock_;
  admin_ = std::make_unique<AdminServer>(paths_.adminSocketPath(), executor, std::move(handler),
                                         options);
  try {
    admin_->start();
  } catch (...) {
    // The user's words first; the English description (a system call and its error, no
    // secret) beside them for whoever reads the log.
    writeError("kestro: 管理 socket 起不来（" + paths_.adminSocketPath().string() + "）：" +
               describeForUser(std::current_exception()) + "\n");
    log("admin socket failed: " + describeForLog(std::current_exception()));
    admin_.reset();
    return false;
  }

  installSignalHandlers();

  // The probes, here and in the host's start, come after the admin socket listens: nothing it
  // answers waits for them.
  probeWatch_ = makeProbeWatch(executor, host_, paths_, clock_);
  probeWatch_->start();
  spawnDetached(
      executor,
      [host = host_]() -> Awaitable<void> {
        // The connectors' first probe looks their programs up on PATH (a stat of each folder for
        // each name): on the pool, once the admin socket listens, and before the host's start,
        // whose steps ask what it found.
        auto registry = host->registry();
        auto probe = [registry] { registry->probeOnce(); };
        co_await runBlocking(std::move(probe));
        co_await host->connectors()->refreshConnectorInfos();
        co_await host->start();
        log("已启动：" + host->statusText());
        if (auto error = host->lastError().get()) {
          log(*error);
        }
      },
      "daemon start");
  return true;
}

void Daemon::installSignalHandlers() {
  const bool ignoresInterrupt = background_ || !System::isTerminal(0);
  auto state = std::make_shared<SignalState>(*context_);
  if (ignoresInterrupt) {
    System::ignoreInterrupt();
    log(PlatformTexts::interruptIgnored);
  } else {
    state->signals.add(System::interruptSignal());
  }
  signals_ = state;
  waitForSignal();
}

void Daemon::waitForSignal() {
  auto state = std::static_pointer_cast<SignalState>(signals_);
  if (!state) {
    return;
  }
  std::weak_ptr<Daemon> weak = weak_from_this();
  state->signals.async_wait([weak](const boost::system::error_code &error, int signal) {
    auto self = weak.lock();
    if (error || !self) {
      return;
    }
    self->stop(std::string(PlatformTexts::stopSignalPrefix) + std::to_string(signal));
    self->waitForSignal();
  });
}

void Daemon::stop(std::string reason) {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  log(reason + "，正在收尾…");
  startWatchdog();
  auto self = shared_from_this();
  spawnDetached(
      host_ ? host_->executor() : Executor(context_->get_executor()),
      [self]() -> Awaitable<void> { co_await self->finishStop(); }, "daemon stop");
}

void Daemon::startWatchdog() {
  watchdog_ = std::thread([this] {
    std::unique_lock guard(watchdogMutex_);
    if (!watchdogWake_.wait_for(guard, stopFallback, [this] { return stopFinished_; })) {
      log("收尾超时，直接退出");
      std::_Exit(1);
    }
  });
}

Awaitable<void> Daemon::finishStop() {
  if (admin_) {
    admin_->stop();
  }
  if (probeWatch_) {
    probeWatch_->stop();
  }
  if (host_) {
    co_await host_->shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove(paths_.pidFileURL(), ignored);
  if (lock_) {
    lock_->release();
  }
  exitCode_ = 0;
  {
    std::lock_guard guard(watchdogMutex_);
    stopFinished_ = true;
  }
  watchdogWake_.notify_all();
  if (auto state = std::static_pointer_cast<SignalState>(signals_)) {
    boost::system::error_code ignoredError;
    state->signals.cancel(ignoredError);
    state->work.reset();
  }
  if (context_) {
    context_->stop();
  }
}

} // namespace kestro
