#include "connector_kit/process/ChildProcess.hpp"

#include <algorithm>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/TiedChild.hpp"

namespace kestro {

namespace asio = boost::asio;
using boost::system::error_code;

struct ChildProcess::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, SpawnedProcess spawned, Options options)
      : executor(executor), processId(spawned.processId), pidfd(executor), input(executor),
        output(executor), error(executor), ended(executor, asio::steady_timer::time_point::max()),
        tailLimit(options.standardErrorTailLimit), onError(std::move(options.onStandardError)),
        grace(options.terminationGrace), clock(std::move(options.clock)) {
    pidfd.assign(spawned.pidfd.release());
    if (spawned.standardInput) {
      input.assign(spawned.standardInput.release());
    }
    if (spawned.standardOutput) {
      output.assign(spawned.standardOutput.release());
    }
    if (spawned.standardError) {
      error.assign(spawned.standardError.release());
    }
  }

  ~State() {
    // Only reached with a child still uncollected when the executor stopped before the watcher
    // saw the end: make sure no zombie stays behind.
    if (!status) {
      System::signalProcessGroup(processId, SIGKILL);
      System::collectExitStatus(processId, true);
    }
  }

  void keepTail(std::string_view piece) {
    if (onError) {
      onError(piece);
    }
    tail.append(piece);
    if (tail.size() > tailLimit) {
      tail.erase(0, tail.size() - tailLimit);
    }
  }

  // Takes what standard error holds right now without waiting for more.
  void drainErrorNow() {
    if (!error.is_open()) {
      return;
    }
    error_code ec;
    error.non_blocking(true, ec);
    char buffer[4096];
    while (!ec) {
      std::size_t got = error.read_some(asio::buffer(buffer), ec);
      if (got > 0) {
        keepTail(std::string_view(buffer, got));
      }
    }
  }

  static asio::awaitable<void> watchEnd(std::shared_ptr<State> self) {
    error_code ec;
    for (;;) {
      co_await self->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return; // closed while the object goes away; the destructor collects the child
      }
      // Collected without blocking: a wake-up while the child still runs (the reactor may
      // report a descriptor ready that is not) must not stall the whole loop in waitpid.
      self->status = System::collectExitStatus(self->processId, false);
      if (self->status || !System::processExists(self->processId)) {
        break;
      }
    }
    if (!self->status) {
      // Collected elsewhere, against the rules of this process; report it as killed.
      self->status = ExitStatus{ExitStatus::Kind::signaled, SIGKILL};
    }
    self->pidfd.close(ec);
    // Everything the child wrote before it ended is in the pipe already. A read of the
    // reader's may hold the bytes before it, so the reader takes the rest once that read
    // is handled; its read is cancelled in case nothing more comes (a descendant may keep the
    // pipe open).
    if (self->errorReaderRunning) {
      self->exitSeen = true;
      self->error.cancel(ec);
    } else {
      self->reportEnd();
    }
  }

  static asio::awaitable<void> drainError(std::shared_ptr<State> self) {
    char buffer[4096];
    while (self->error.is_open()) {
      error_code ec;
      std::size_t got = co_await self->error.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (got > 0) {
        self->keepTail(std::string_view(buffer, got));
      }
      if (self->exitSeen && !self->endReported) {
        self->reportEnd();
        if (ec == asio::error::operation_aborted) {
          continue; // the cancellation that asked for this; descendants may still write
        }
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        continue;
      }
      if (ec) {
        break;
      }
    }
    self->errorReaderRunning = false;
    if (self->exitSeen && !self->endReported) {
      self->reportEnd();
    }
    error_code ignored;
    self->error.close(ignored);
  }

  // Takes the rest of standard error and releases the waiters; once, after the collection.
  void reportEnd() {
    drainErrorNow();
    endReported = true;
    ended.cancel();
  }

  static asio::awaitable<ExitStatus> wait(std::shared_ptr<State> self) {
    if (!self->endReported) {
      error_code ec;
      co_await self->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!self->endReported) {
        // Woken without an end: the waiting operation itself was cancelled.
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    co_return *self->status;
  }

  asio::any_io_executor executor;
  int processId;
  asio::posix::stream_descriptor pidfd;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor error;
  asio::steady_timer ended; // never expires; cancelled once the child's end is reported
  std::optional<ExitStatus> status;
  bool errorReaderRunning = true; // drainError is started with the state
  bool exitSeen = false;          // collected, while the reader still had a read pending
  bool endReported = false;       // standard error taken up to the end, waiters released
  std::string tail;
  std::size_t tailLimit;
  std::function<void(std::string_view)> onError;
  std::chrono::milliseconds grace;
  std::shared_ptr<Clock> clock;

  static asio::awaitable<std::size_t> readSome(std::shared_ptr<State> self,
                                               std::span<char> buffer) {
    if (!self->output.is_open()) {
      co_return 0;
    }
    error_code ec;
    std::size_t got = co_await self->output.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_return 0;
    }
    if (ec) {
      throw boost::system::system_error(ec);
    }
    co_return got;
  }
};

Environment ChildProcess::environmentFor(std::optional<Environment> given, const Environment &own) {
  Environment result = given ? std::move(*given) : own;
  result.erase("KESTRO_CONTEXT_PIPE");
  const std::string token(AgentToolsInjection::taskTokenVariable);
  auto chosen = result.find(token);
  auto inherited = own.find(token);
  if (chosen == result.end() || (inherited != own.end() && chosen->second == inherited->second)) {
    for (auto name : {AgentToolsInjection::toolsURLVariable, AgentToolsInjection::taskTokenVariable,
                      AgentToolsInjection::cliVariable}) {
      result.erase(std::string(name));
    }
  }
  return result;
}

std::unique_ptr<ChildProcess> ChildProcess::start(asio::any_io_executor executor, Options options) {
  options.clock = Clock::required(std::move(options.clock), "ChildProcess");
  SpawnOptions spawn;
  spawn.arguments = std::move(options.arguments);
  spawn.environment = environmentFor(std::move(options.environment), System::currentEnvironment());
  spawn.workingDirectory = std::move(options.workingDirectory);
  spawn.standardInput =
      options.pipeStandardInput ? SpawnOptions::Stream::pipe : SpawnOptions::Stream::null;
  spawn.standardOutput =
      options.pipeStandardOutput ? SpawnOptions::Stream::pipe : SpawnOptions::Stream::null;
  const bool pipeError = options.pipeStandardError;
  spawn.standardError = pipeError ? SpawnOptions::Stream::pipe : SpawnOptions::Stream::null;
  SpawnedProcess spawned = options.deathSignal
                               ? System::spawnProcessTiedToThisProcess(spawn, *options.deathSignal)
                               : System::spawnProcess(spawn);

  auto state = std::make_shared<State>(executor, std::move(spawned), std::move(options));
  state->errorReaderRunning = pipeError;
  asio::co_spawn(executor, State::watchEnd(state), asio::detached);
  if (pipeError) {
    asio::co_spawn(executor, State::drainError(state), asio::detached);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  error_code ignored;
  // The owner's callback must not run once the owner has let go of the child.
  state_->onError = nullptr;
  state_->input.close(ignored);
  state_->output.close(ignored);
  // A live child goes with its tree; an ended one leaves nothing behind in its group. The
  // watcher collects the child once it is gone.
  kill();
}

int ChildProcess::processId() const { return state_->processId; }

asio::awaitable<std::size_t> ChildProcess::readSome(std::span<char> buffer) {
  return State::readSome(state_, buffer);
}

std::size_t ChildProcess::readAvailable(std::span<char> buffer) {
  auto &output = state_->output;
  if (!output.is_open() || buffer.empty()) {
    return 0;
  }
  error_code ec;
  output.non_blocking(true, ec);
  std::size_t got = ec ? 0 : output.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  return ec ? 0 : got;
}

asio::awaitable<std::string> ChildProcess::readToEnd(std::size_t limit) {
  auto state = state_;
  std::string result;
  char buffer[8192];
  for (;;) {
    std::size_t got = co_await State::readSome(state, buffer);
    if (got == 0) {
      break;
    }
    if (result.size() + got > limit) {
      throw boost::system::system_error(asio::error::message_size);
    }
    result.append(buffer, got);
  }
  co_return result;
}

asio::awaitable<void> ChildProcess::write(std::string_view bytes) {
  auto state = state_;
  if (!state->input.is_open()) {
    throw boost::system::system_error(asio::error::bad_descriptor);
  }
  co_await asio::async_write(state->input, asio::buffer(bytes.data(), bytes.size()),
                             asio::use_awaitable);
}

void ChildProcess::closeStandardInput() {
  error_code ignored;
  state_->input.close(ignored);
}

asio::awaitable<ExitStatus> ChildProcess::wait() { return State::wait(state_); }

std::optional<ExitStatus> ChildProcess::exitStatus() const { return state_->status; }

std::string ChildProcess::standardErrorTail() const {
  std::string_view tail = state_->tail;
  std::size_t skip = 0;
  while (skip < tail.size() && skip < 3 &&
         (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  return std::string(tail.substr(skip));
}

void ChildProcess::signal(int signal) {
  // Once the child is collected its group id may be taken by a new group: signal it only while
  // members of the child's own group are left.
  if (!state_->status || System::processGroupHasLiveMembers(state_->processId)) {
    System::signalProcessGroup(state_->processId, signal);
  }
}

void ChildProcess::signalChild(int signal) {
  if (!state_->status) {
    System::signalProcess(state_->processId, signal);
  }
}

namespace {

// Sends `signal` to the child and what it started: its whole tree while the child is not
// collected (so its id cannot have been reused), else what is left of its group, if anything.
void signalTree(int processId, bool collected, int signal) {
  if (!collected) {
    System::terminateProcessTree(processId, signal);
  } else if (System::processGroupHasLiveMembers(processId)) {
    System::signalProcessGroup(processId, signal);
  }
}

} // namespace

void ChildProcess::kill() { signalTree(state_->processId, state_->status.has_value(), SIGKILL); }

asio::awaitable<ChildProcess::Run> ChildProcess::runToEnd(std::shared_ptr<ChildProcess> child,
                                                          std::size_t limit) {
  Run run;
  try {
    run.output = co_await child->readToEnd(limit);
  } catch (const boost::system::system_error &failure) {
    rethrowIfCancelled(failure);
    run.output.clear(); // an unreadable output counts as none
  }
  run.status = co_await child->wait();
  co_return run;
}

asio::awaitable<std::optional<std::string>> ChildProcess::printedOutput(Options options,
                                                                        Duration timeLimit,
                                                                        std::size_t outputLimit,
                                                                        bool gently) {
  auto executor = co_await asio::this_coro::executor;
  auto clock = Clock::required(options.clock, "ChildProcess");
  std::shared_ptr<ChildProcess> child;
  try {
    child = start(executor, std::move(options));
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
  auto run = co_await withTimeout(*clock, runToEnd(child, outputLimit), timeLimit);
  if (!run) {
    if (gently) {
      co_await child->terminate();
    } else {
      child->kill();
      co_await child->wait();
    }
    co_return std::nullopt;
  }
  if (!run->status.success()) {
    co_return std::nullopt;
  }
  co_return std::move(run->output);
}

asio::awaitable<ExitStatus> ChildProcess::terminate() {
  auto state = state_;
  const Duration grace = state->grace;
  const SteadyTime deadline = state->clock->now() + grace;
  signalTree(state->processId, state->status.has_value(), SIGTERM);
  if (!state->status) {
    auto ending = State::wait(state);
    co_await withTimeout(*state->clock, std::move(ending), grace);
  }
  // Helpers the child started may still be shutting down in its group.
  while (state->clock->now() < deadline && System::processGroupHasLiveMembers(state->processId)) {
    co_await state->clock->sleepFor(
        std::min<Duration>(std::chrono::milliseconds(20), deadline - state->clock->now()));
  }
  signalTree(state->processId, state->status.has_value(), SIGKILL);
  co_return co_await State::wait(state);
}

} // namespace kestro
