#include "agent_core/workspace/terminals/TerminalSessions.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/workspace/files/WorkspaceBlockingExecutor.hpp"
#include "agent_core/workspace/files/WorkspaceFailureMapping.hpp"
#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "agent_core/workspace/terminals/TerminalAttachment.hpp"
#include "agent_core/workspace/terminals/TerminalShell.hpp"
#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

const PlatformLogger &terminalLog() {
  static const PlatformLogger log = PlatformLogger::agent("terminal");
  return log;
}

using Code = WorkspaceFailure::Code;

} // namespace

// Settles the race between a terminal a worker has just started and a creator that stopped
// waiting for it: whichever comes second terminates the terminal.
class TerminalSessions::SpawnHandoff {
public:
  explicit SpawnHandoff(Executor executor) : executor_(std::move(executor)) {}

  // Worker side. Throws operation_aborted, after terminating it, when nobody waits any more.
  void deliver(const std::shared_ptr<PseudoTerminal> &pty) {
    {
      std::lock_guard lock(mutex_);
      if (!abandoned_) {
        delivered_ = pty;
        return;
      }
    }
    // Terminals are used on the main context only.
    boost::asio::post(executor_, [pty] { pty->terminate(); });
    throw boost::system::system_error(boost::asio::error::operation_aborted, "terminal start");
  }

  // Creator side, on the main context.
  void abandon() {
    std::shared_ptr<PseudoTerminal> taken;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      taken = std::move(delivered_);
      delivered_.reset();
    }
    if (taken) {
      taken->terminate();
    }
  }

private:
  Executor executor_;
  std::mutex mutex_;
  bool abandoned_ = false;
  std::shared_ptr<PseudoTerminal> delivered_;
};

std::shared_ptr<TerminalSessions> TerminalSessions::make(Dependencies dependencies) {
  return std::make_shared<TerminalSessions>(std::move(dependencies));
}

TerminalSessions::TerminalSessions(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
  dependencies_.clock = Clock::required(std::move(dependencies_.clock), "TerminalSessions");
  if (!dependencies_.shell) {
    dependencies_.shell = [] { return TerminalShell::defaultShell(); };
  }
  if (!dependencies_.run) {
    auto executor = std::make_shared<WorkspaceBlockingExecutor>(dependencies_.clock);
    dependencies_.run = [executor](SpawnWork work) -> Awaitable<std::shared_ptr<PseudoTerminal>> {
      auto pending = executor->run(std::move(work));
      co_return co_await std::move(pending);
    };
  }
  if (!dependencies_.environment) {
    dependencies_.environment = [](const std::string &shell) {
      return TerminalShell::environment(System::currentEnvironment(), shell,
                                        TerminalShell::currentFlavor);
    };
  }
}

Awaitable<std::int64_t> TerminalSessions::liveCount() { co_return currentLiveCount(); }

Awaitable<void> TerminalSessions::setObserver(std::function<void(std::int64_t)> observer) {
  observe(std::move(observer));
  co_return;
}

Awaitable<std::vector<TerminalSessionInfo>> TerminalSessions::list() { co_return sessionInfos(); }

Awaitable<std::optional<bool>> TerminalSessions::isExited(std::string id) {
  co_return exitedState(id);
}

Awaitable<void> TerminalSessions::close(std::string id) {
  closeSession(id);
  co_return;
}

std::shared_ptr<WorkspaceSocketHandler>
TerminalSessions::attach(std::shared_ptr<WorkspaceSocket> socket, std::string sessionId,
                         TerminalCipher cipher, std::uint64_t generation,
                         std::shared_ptr<RemoteControlSealing> sealing,
                         std::shared_ptr<WorkspaceArm> arm, std::int64_t maxQueuedBytes) {
  TerminalAttachment::Socket link;
  link.send = [socket](Bytes frame) -> Awaitable<bool> {
    auto sending = socket->send(std::move(frame));
    const bool sent = co_await std::move(sending);
    co_return sent;
  };
  link.close = [socket](std::uint16_t code, std::string reason) -> Awaitable<void> {
    auto closing = socket->close(code, std::move(reason));
    co_await std::move(closing);
  };
  link.markClosed = [socket] { socket->markClosed(); };
  TerminalAttachment::Control control;
  control.generation = [sealing] { return sealing->generation(); };
  control.isArmed = [arm] { return arm->isArmed(); };
  control.touch = [arm] { return arm->touch(); };
  TerminalAttachment::Settings settings;
  settings.maxQueuedBytes = static_cast<std::size_t>(std::max<std::int64_t>(0, maxQueuedBytes));
  settings.clock = dependencies_.clock;
  settings.executor = dependencies_.executor;
  return TerminalAttachment::open(std::move(link), std::move(sessionId), shared_from_this(),
                                  std::move(cipher), generation, std::move(control),
                                  std::move(settings));
}

TerminalSessions::~TerminalSessions() { reaper_.cancel(); }

void TerminalSessions::observe(std::function<void(std::int64_t)> observer) {
  observer_ = std::move(observer);
  lastReported_ = currentLiveCount();
  if (observer_) {
    observer_(*lastReported_);
  }
}

std::vector<TerminalSessionInfo> TerminalSessions::sessionInfos() const {
  std::vector<TerminalSessionInfo> infos;
  infos.reserve(sessions_.size());
  for (const auto &[id, session] : sessions_) {
    infos.push_back(session->info());
  }
  std::sort(infos.begin(), infos.end(), [](const auto &a, const auto &b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
  });
  return infos;
}

std::shared_ptr<TerminalSession> TerminalSessions::session(const std::string &id) const {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

std::optional<bool> TerminalSessions::exitedState(const std::string &id) const {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  return !found->second->isLive();
}

Awaitable<std::string> TerminalSessions::create(std::string cwd, std::int64_t cols,
                                                std::int64_t rows) {
  auto self = shared_from_this();
  if (!TerminalLimits::sizeRange.contains(cols) || !TerminalLimits::sizeRange.contains(rows)) {
    throw WorkspaceFailure(Code::invalid);
  }
  // The workspace's own path check: control characters and over-long names are `invalid`.
  const std::string directory = WorkspaceFiles::checked(cwd);
  if (currentLiveCount() + creating_ >= dependencies_.configuration.maxSessions) {
    throw WorkspaceFailure(Code::failed, "too many terminals");
  }
  // Counted from here to every way out, so concurrent creates cannot pass the limit together.
  ++creating_;
  struct Uncount {
    TerminalSessions &table;
    ~Uncount() { --table.creating_; }
  } uncount{*self};
  const std::uint64_t epoch = epoch_;

  const std::string shell = dependencies_.shell();
  const PseudoTerminalLaunch launch = TerminalShell::launch(
      shell, directory, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows),
      dependencies_.environment(shell), TerminalShell::currentFlavor);
  auto handoff = std::make_shared<SpawnHandoff>(dependencies_.executor);
  SpawnWork work = [factory = dependencies_.factory, launch, directory,
                    handoff]() -> std::shared_ptr<PseudoTerminal> {
    WorkspaceFiles::requireDirectory(directory);
    std::shared_ptr<PseudoTerminal> pty;
    try {
      pty = factory(launch);
    } catch (...) {
      throw spawnFailure(std::current_exception());
    }
    handoff->deliver(pty);
    return pty;
  };

  std::shared_ptr<PseudoTerminal> pty;
  std::exception_ptr failure;
  try {
    pty = co_await dependencies_.run(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    handoff->abandon();
    try {
      std::rethrow_exception(failure);
    } catch (const WorkspaceFailure &) {
      throw;
    } catch (...) {
      throw WorkspaceFailure(Code::failed);
    }
  }
  if (epoch_ != epoch) {
    // endAll ran meanwhile: it leaves no terminal behind, this one included.
    pty->terminate();
    throw WorkspaceFailure(Code::failed);
  }

  TerminalSessionInfo info;
  info.id = WorkspaceEnvelope::newChannel();
  info.title = TerminalShell::title(shell, TerminalShell::currentFlavor);
  info.cwd = directory;
  info.cols = cols;
  info.rows = rows;
  info.createdAt = std::chrono::floor<std::chrono::milliseconds>(
                       dependencies_.clock->wallNow().time_since_epoch())
                       .count();
  const std::string id = info.id;
  const auto &configuration = dependencies_.configuration;
  auto session =
      TerminalSession::make(std::move(info), std::move(pty), configuration.replayBytes,
                            configuration.coalesce, dependencies_.clock, dependencies_.executor);
  sessions_[id] = session;
  live_.insert(id);
  startReaper();
  report();
  std::weak_ptr<TerminalSessions> weak = self;
  session->start([weak, id] {
    if (auto table = weak.lock()) {
      table->sessionExited(id);
    }
  });
  terminalLog().info(LogMessage() << "手机开了一个终端，现有 " << currentLiveCount() << " 个");
  co_return id;
}

void TerminalSessions::closeSession(const std::string &id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    throw WorkspaceFailure(Code::notFound);
  }
  auto session = found->second;
  sessions_.erase(found);
  live_.erase(id);
  report();
  stopReaperIfEmpty();
  session->end();
  terminalLog().info(LogMessage() << "结束了一个手机终端，现有 " << currentLiveCount() << " 个");
}

Awaitable<void> TerminalSessions::endAll() {
  auto self = shared_from_this();
  ++epoch_;
  auto taken = std::exchange(sessions_, {});
  live_.clear();
  report();
  stopReaperIfEmpty();
  for (const auto &[id, session] : taken) {
    session->end();
  }
  // Every terminal is already ending; waiting for each in turn ends with the last one.
  for (const auto &[id, session] : taken) {
    co_await session->waitUntilTerminated();
  }
  if (!taken.empty()) {
    terminalLog().info(LogMessage() << "结束了全部手机终端（" << taken.size() << " 个）");
  }
}

void TerminalSessions::sessionExited(const std::string &id) {
  live_.erase(id);
  report();
}

void TerminalSessions::report() {
  const std::int64_t count = currentLiveCount();
  if (lastReported_ == count) {
    return;
  }
  lastReported_ = count;
  if (observer_) {
    observer_(count);
  }
}

void TerminalSessions::startReaper() {
  if (reaper_ && !reaper_.isFinished()) {
    return;
  }
  std::weak_ptr<TerminalSessions> weak = weak_from_this();
  auto clock = dependencies_.clock;
  const Duration interval = dependencies_.configuration.reapInterval;
  reaper_ = spawnTask(
      dependencies_.executor,
      [weak, clock, interval]() -> Awaitable<void> {
        while (true) {
          co_await clock->sleepFor(interval); // cancellation ends the reaper here
          if (auto table = weak.lock()) {
            table->reapIdle();
          } else {
            co_return;
          }
        }
      },
      "terminal reaper");
}

void TerminalSessions::stopReaperIfEmpty() {
  if (sessions_.empty() && reaper_) {
    reaper_.cancel();
    reaper_ = {};
  }
}

void TerminalSessions::reapIdle() {
  const SteadyTime now = dependencies_.clock->now();
  const auto snapshot = sessions_;
  int reaped = 0;
  for (const auto &[id, session] : snapshot) {
    if (!session->isIdle(dependencies_.configuration.idleReap, now)) {
      continue;
    }
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second != session) {
      continue;
    }
    sessions_.erase(found);
    live_.erase(id);
    session->end();
    ++reaped;
  }
  if (reaped > 0) {
    report();
    terminalLog().info(LogMessage() << "回收了 " << reaped << " 个没人用的手机终端");
    stopReaperIfEmpty();
  }
}

WorkspaceFailure TerminalSessions::spawnFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PseudoTerminalError &failed) {
    if (failed.step() == PseudoTerminalError::spawnStep) {
      WorkspaceFailure mapped = WorkspaceFailureMapping::failureOfErrno(failed.code());
      if (mapped.code == Code::notFound || mapped.code == Code::notDirectory ||
          mapped.code == Code::denied) {
        return mapped;
      }
    }
  } catch (...) {
  }
  return WorkspaceFailure(Code::failed, "spawn");
}

} // namespace kestro
