#include "host_kit/daemon/DaemonControl.hpp"

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/daemon/DaemonLauncher.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {

namespace {

constexpr std::string_view fallbackNoticeStart = PlatformTexts::logonTaskFallbackStart;
constexpr std::string_view fallbackNoticeEnd = PlatformTexts::logonTaskFallbackEnd;

// How often the lock and the status are looked at while waiting for a start.
constexpr Duration readyPoll = std::chrono::milliseconds(200);
// How often the lock is looked at while waiting for an exit, and how long each later step of a
// stop waits.
constexpr Duration exitPoll = std::chrono::milliseconds(100);
constexpr Duration exitGrace = std::chrono::seconds(3);

} // namespace

DaemonControl::DaemonControl(HostPaths paths, Environment environment, ServiceInstaller installer,
                             Output output, std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)), environment_(std::move(environment)),
      installer_(std::move(installer)), output_(std::move(output)),
      clock_(Clock::required(std::move(clock), "DaemonControl")) {}

std::filesystem::path DaemonControl::windowedBinary(const std::filesystem::path &binary) {
  return binary.parent_path() / "kestrow";
}

Awaitable<bool> DaemonControl::usesLogonTask(const std::string &binary) const {
  std::error_code ec;
  if (installer_.environment().contains("KESTRO_NO_SCHEDULED_TASK") ||
      !std::filesystem::exists(windowedBinary(binary), ec)) {
    co_return false;
  }
  const ServiceInstaller::Mode mode = co_await installer_.mode();
  co_return mode == ServiceInstaller::Mode::scheduledTask;
}

Awaitable<bool> DaemonControl::lockHeldWithin(Duration limit) {
  const SteadyTime deadline = clock_->now() + limit;
  while (true) {
    if (lockState().held) {
      co_return true;
    }
    if (clock_->now() >= deadline) {
      co_return false;
    }
    co_await clock_->sleepFor(readyPoll);
  }
}

// `systemctl --user stop` then `start`; false (after the fallback notice) when the start fails.
Awaitable<bool> DaemonControl::runTaskOrNotice() {
  co_await installer_.endTask();
  std::string problem;
  try {
    co_await installer_.runTask();
  } catch (...) {
    problem = describeForUser(std::current_exception());
  }
  if (problem.empty()) {
    co_return true;
  }
  output_.note(std::string(fallbackNoticeStart) + problem + std::string(fallbackNoticeEnd));
  co_return false;
}

Awaitable<void> DaemonControl::start(std::string binary, bool installingTask) {
  const std::string windowed = windowedBinary(binary).string();
  bool started = false;
  const bool logonTask = co_await usesLogonTask(binary);
  if (logonTask) {
    bool taskReady = true;
    if (installingTask) {
      std::string problem;
      try {
        // `up` in the person's terminal: its proxies and relay are the ones the unit keeps.
        co_await installer_.installTask(windowed, true);
      } catch (...) {
        problem = describeForUser(std::current_exception());
      }
      if (!problem.empty()) {
        output_.note(std::string(fallbackNoticeStart) + problem + std::string(fallbackNoticeEnd));
        taskReady = false;
      }
    } else {
      taskReady = co_await installer_.taskInstalled();
    }
    if (taskReady) {
      if (lockState().held) {
        started = true;
      } else if (const bool running = co_await runTaskOrNotice(); running) {
        started = co_await lockHeldWithin(std::chrono::seconds(6));
        if (!started) {
          // One more try; the daemon may still be on its way, so the direct start below only
          // runs when the unit could not be started at all.
          started = co_await runTaskOrNotice();
        }
      }
    }
  }
  if (!started && !lockState().held) {
    co_await startDirect(binary);
  }

  std::error_code ec;
  const bool hasWindowed = std::filesystem::exists(windowed, ec);
  if (!environment_.contains("KESTRO_NO_TRAY") && hasWindowed) {
    try {
      installer_.installTrayAutostart(windowed);
    } catch (...) {
    }
    installer_.startTray(windowed);
  }
  if (installer_.shouldRegisterApp(binary)) {
    try {
      installer_.installAppEntry(std::string(build::version));
    } catch (const std::exception &) {
      output_.note("没能登记到程序列表（" + describeForUser(std::current_exception()) +
                   "），不影响使用");
    }
  }
}

Awaitable<void> DaemonControl::startDirect(const std::string &binary) {
  std::vector<std::string> arguments;
  const std::string windowed = windowedBinary(binary).string();
  std::error_code ec;
  if (std::filesystem::exists(windowed, ec)) {
    installer_.startDetached(windowed);
    co_return;
  }
  // No launcher here: the console program runs the daemon itself, logging to daemon.log.
  try {
    HostPaths::makePrivateDirectory(paths_.dataDirectory);
  } catch (...) {
  }
  DaemonLauncher::rotateLog(paths_);
  arguments = {"daemon", "--background"};
  DetachedSpawn::spawnLogged(binary, arguments, paths_.logFileURL().string(),
                             installer_.daemonEnvironment());
  co_return;
}

Awaitable<bool> DaemonControl::waitForExit(std::filesystem::path lockFile, Duration timeout,
                                           Duration poll, std::shared_ptr<Clock> clock) {
  const SteadyTime deadline = clock->now() + timeout;
  while (true) {
    const InstanceLock::State state = InstanceLock::probe(lockFile);
    if (!state.held || (state.pid && !PlatformProcess::exists(*state.pid))) {
      co_return true;
    }
    if (clock->now() >= deadline) {
      co_return false;
    }
    co_await clock->sleepFor(poll);
  }
}

void DaemonControl::terminateHolder() {
  const InstanceLock::State state = lockState();
  // Only the verified holder of the lock, never a stale pid of a free lock, never this process.
  if (state.held && state.pid && *state.pid > 0 && *state.pid != PlatformProcess::currentPID()) {
    System::terminateProcessTree(*state.pid, 9);
  }
}

Awaitable<bool> DaemonControl::stop(Duration timeout) {
  if (!lockState().held) {
    co_return true;
  }
  try {
    AdminRequest request{AdminRequest::Shutdown{}};
    co_await AdminClient::send(std::move(request), paths_.adminSocketCandidates(),
                               std::chrono::seconds(5), clock_);
  } catch (...) {
  }
  const auto lock = paths_.lockFileURL();
  bool gone = co_await waitForExit(lock, timeout, exitPoll, clock_);
  if (gone) {
    co_return true;
  }
  terminateHolder();
  gone = co_await waitForExit(lock, exitGrace, exitPoll, clock_);
  if (gone) {
    co_return true;
  }
  if (!installer_.environment().contains("KESTRO_NO_SCHEDULED_TASK")) {
    const bool installed = co_await installer_.taskInstalled();
    if (installed) {
      co_await installer_.endTask();
    }
  }
  gone = co_await waitForExit(lock, exitGrace, exitPoll, clock_);
  if (gone) {
    co_return true;
  }
  terminateHolder();
  gone = co_await waitForExit(lock, exitGrace, exitPoll, clock_);
  co_return gone;
}

Awaitable<AdminResponse> DaemonControl::send(AdminRequest request, Duration timeout) {
  AdminResponse response = co_await AdminClient::sendExpectingSuccess(
      std::move(request), paths_.adminSocketCandidates(), timeout, clock_);
  co_return response;
}

Awaitable<std::optional<HostStatus>> DaemonControl::waitForReady(Duration timeout) {
  const SteadyTime deadline = clock_->now() + timeout;
  std::optional<HostStatus> last;
  while (true) {
    try {
      AdminRequest request{AdminRequest::Status{}};
      AdminResponse response = co_await AdminClient::send(
          std::move(request), paths_.adminSocketCandidates(), std::chrono::seconds(3), clock_);
      if (response.ok && response.status) {
        if (response.status->ready || response.status->lastError) {
          co_return response.status;
        }
        last = response.status;
      }
    } catch (...) {
    }
    co_await clock_->sleepFor(readyPoll);
    if (clock_->now() >= deadline) {
      co_return last;
    }
  }
}

Awaitable<std::variant<HostStatus, ServiceError>>
DaemonControl::restartDaemon(std::string binary, std::string expectedVersion) {
  const bool stopped = co_await stop(std::chrono::seconds(10));
  if (!stopped) {
    co_return ServiceError("旧的后台进程没有退出");
  }
  std::exception_ptr failure;
  try {
    co_await start(binary, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ServiceError &error) {
      co_return error;
    } catch (...) {
      co_return ServiceError(describeForUser(failure));
    }
  }
  auto status = co_await waitForReady(readyTimeout);
  if (!status) {
    co_return ServiceError("新的后台没有在 15 秒内起来。看看日志：kestro logs");
  }
  if (status->version == expectedVersion) {
    co_return *status;
  }
  co_return ServiceError("后台报的版本是 " +
                         (status->version.empty() ? std::string("旧版本") : status->version) +
                         "，不是 " + expectedVersion);
}

Awaitable<bool> DaemonControl::daemonRunning() { co_return lockState().held; }

Awaitable<void> DaemonControl::restart(std::string binary, std::string expectedVersion) {
  auto result = co_await restartDaemon(std::move(binary), std::move(expectedVersion));
  if (auto *error = std::get_if<ServiceError>(&result)) {
    throw *error;
  }
}

} // namespace kestro
