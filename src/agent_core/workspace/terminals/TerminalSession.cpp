#include "agent_core/workspace/terminals/TerminalSession.hpp"

#include <utility>
#include <vector>

namespace kestro {

std::shared_ptr<TerminalSession> TerminalSession::make(TerminalSessionInfo info,
                                                       std::shared_ptr<PseudoTerminal> pty,
                                                       std::size_t replayBytes, Duration coalesce,
                                                       std::shared_ptr<Clock> clock,
                                                       Executor executor) {
  return std::make_shared<TerminalSession>(std::move(info), std::move(pty), replayBytes, coalesce,
                                           std::move(clock), std::move(executor));
}

TerminalSession::TerminalSession(TerminalSessionInfo info, std::shared_ptr<PseudoTerminal> pty,
                                 std::size_t replayBytes, Duration coalesce,
                                 std::shared_ptr<Clock> clock, Executor executor)
    : id_(info.id), info_(std::move(info)), pty_(std::move(pty)), replay_(replayBytes),
      coalesce_(coalesce), clock_(std::move(clock)), executor_(std::move(executor)) {
  idleSince_ = clock_->now();
}

TerminalSession::~TerminalSession() {
  loops_.cancel();
  flushTask_.cancel();
}

void TerminalSession::start(std::function<void()> onExit) {
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  loops_.spawn(executor_, pump(weak, pty_), "terminal output");
  loops_.spawn(executor_, watchExit(weak, pty_, clock_, std::move(onExit)), "terminal exit");
}

Awaitable<void> TerminalSession::pump(std::weak_ptr<TerminalSession> weak,
                                      std::shared_ptr<PseudoTerminal> pty) {
  while (true) {
    std::optional<std::string> chunk = co_await pty->nextOutput();
    if (!chunk) {
      break;
    }
    // Output that arrives after the session is gone is drained and dropped.
    if (auto session = weak.lock()) {
      session->append(std::move(*chunk));
    }
  }
  if (auto session = weak.lock()) {
    session->outputEnded_ = true;
  }
}

Awaitable<void> TerminalSession::watchExit(std::weak_ptr<TerminalSession> weak,
                                           std::shared_ptr<PseudoTerminal> pty,
                                           std::shared_ptr<Clock> clock,
                                           std::function<void()> onExit) {
  const int code = co_await pty->exitCode();
  // The output pump gets up to a second to hand over the shell's last output.
  const SteadyTime deadline = clock->now() + exitOutputWait;
  while (clock->now() < deadline) {
    {
      auto session = weak.lock();
      if (!session || session->outputEnded_) {
        break;
      }
    }
    try {
      co_await clock->sleepFor(exitOutputPoll);
    } catch (const boost::system::system_error &) {
      break; // an interrupted wait publishes at once
    }
  }
  if (auto session = weak.lock()) {
    session->publishExit(static_cast<std::int32_t>(code));
  }
  if (onExit) {
    onExit();
  }
}

void TerminalSession::publishExit(std::int32_t code) {
  flush();
  info_.exited = TerminalSessionInfo::Exit{code};
  // Listeners may detach while being told; walk a copy.
  auto listeners = listeners_;
  for (const auto &[id, listener] : listeners) {
    listener->deliver(TerminalEvent::exit(code));
  }
  pty_->terminate();
}

void TerminalSession::append(std::string chunk) {
  replay_.append(chunk);
  pending_.append(chunk);
  if (pending_.size() >= maxOutputChunk) {
    flush();
  } else if (!flushTask_ || flushTask_.isFinished()) {
    startFlushTimer();
  }
}

void TerminalSession::startFlushTimer() {
  const std::uint64_t generation = ++flushGeneration_;
  std::weak_ptr<TerminalSession> weak = weak_from_this();
  auto clock = clock_;
  const Duration interval = coalesce_;
  flushTask_ = spawnTask(
      executor_,
      [weak, clock, interval, generation]() -> Awaitable<void> {
        try {
          co_await clock->sleepFor(interval);
        } catch (const boost::system::system_error &) {
          // Cancelled by a flush that already handed the output out.
        }
        auto session = weak.lock();
        if (session && session->flushGeneration_ == generation) {
          session->flushTask_ = {};
          session->flush();
        }
      },
      "terminal coalescing");
}

void TerminalSession::flush() {
  ++flushGeneration_;
  if (flushTask_) {
    flushTask_.cancel();
    flushTask_ = {};
  }
  if (pending_.empty()) {
    return;
  }
  const std::vector<std::string> slices = TerminalReplayBuffer::chunks(pending_, maxOutputChunk);
  pending_.clear();
  auto listeners = listeners_;
  for (const auto &[id, listener] : listeners) {
    for (const auto &slice : slices) {
      listener->deliver(TerminalEvent::output(slice));
    }
  }
}

std::optional<TerminalSession::Attached>
TerminalSession::attach(std::shared_ptr<TerminalListener> listener) {
  const std::string listenerId = listener->listenerId();
  if (listeners_.size() >= maxListeners && !listeners_.contains(listenerId)) {
    return std::nullopt;
  }
  // Pending output goes to those already attached; the newcomer gets it in its replay.
  flush();
  listeners_[listenerId] = std::move(listener);
  Attached attached;
  attached.replay = replay_.snapshot();
  if (info_.exited) {
    attached.exited = info_.exited->code;
  }
  return attached;
}

void TerminalSession::markActive(const std::string &listenerId) {
  if (listeners_.contains(listenerId) && verified_.insert(listenerId).second) {
    idleSince_.reset();
  }
}

void TerminalSession::detach(const std::string &listenerId) {
  listeners_.erase(listenerId);
  if (verified_.erase(listenerId) > 0 && verified_.empty()) {
    idleSince_ = clock_->now();
  }
}

bool TerminalSession::write(std::string_view bytes) {
  if (!isLive()) {
    return true;
  }
  return pty_->write(bytes);
}

void TerminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!isLive()) {
    return;
  }
  info_.cols = cols;
  info_.rows = rows;
  pty_->resize(cols, rows);
}

bool TerminalSession::isIdle(Duration idle, SteadyTime at) const {
  if (!idleSince_) {
    return false;
  }
  return at - *idleSince_ >= idle;
}

void TerminalSession::end() {
  flush();
  pty_->terminate();
  auto taken = std::exchange(listeners_, {});
  verified_.clear();
  for (const auto &[id, listener] : taken) {
    listener->sessionEnded();
  }
}

Awaitable<void> TerminalSession::waitUntilTerminated() {
  auto pty = pty_;
  co_await pty->terminated();
}

} // namespace kestro
