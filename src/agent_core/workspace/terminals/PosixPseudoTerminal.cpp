#include "agent_core/workspace/terminals/PosixPseudoTerminal.hpp"

#include <csignal>
#include <deque>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "async/TaskScope.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/PseudoTerminalSpawn.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace asio = boost::asio;
using boost::system::error_code;

struct PosixPseudoTerminal::State : std::enable_shared_from_this<State> {
  State(Executor executor, std::shared_ptr<Clock> clock, Timing timing,
        SpawnedPseudoTerminal spawned)
      : executor(executor), clock(std::move(clock)), timing(timing), processId(spawned.processId),
        master(executor), pidfd(executor), lastOutput(this->clock->now()) {
    master.assign(spawned.master.release());
    pidfd.assign(spawned.pidfd.release());
  }

  ~State() {
    // Reached with the program uncollected only when the executor stopped first.
    if (!collected) {
      System::signalProcessGroup(processId, SIGKILL);
      System::collectExitStatus(processId, true);
    }
  }

  // No more input, no more output: the hang-up of everything on the terminal.
  void closeMaster() {
    closing = true;
    if (master.is_open()) {
      masterClosed = true;
      error_code ignored;
      master.close(ignored);
    }
  }

  static Awaitable<std::optional<std::string>> read(std::shared_ptr<State> self) {
    if (self->outputEnded || self->masterClosed) {
      co_return std::nullopt;
    }
    std::string chunk(PseudoTerminalLimits::outputChunkSize, '\0');
    error_code ec;
    std::size_t got = co_await self->master.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && !self->masterClosed) {
      throw boost::system::system_error(ec); // the reader was cancelled; nothing was read
    }
    if (got > 0) {
      chunk.resize(got);
      self->lastOutput = self->clock->now();
      co_return chunk;
    }
    // EIO once no slave is open any more, or the master closed under the read.
    self->outputEnded = true;
    self->closing = true;
    co_return std::nullopt;
  }

  bool write(std::string_view data) {
    if (data.empty() || closing) {
      return true;
    }
    if (pendingInput + data.size() > PseudoTerminalLimits::maxPendingInput) {
      return false;
    }
    pendingInput += data.size();
    queue.emplace_back(data);
    if (!writerRunning) {
      writerRunning = true;
      tasks.spawn(executor, writeQueued(shared_from_this()), "terminal input");
    }
    return true;
  }

  // Writes the queued input in order; errors lose the input, as a closed terminal would.
  static Awaitable<void> writeQueued(std::shared_ptr<State> self) {
    while (!self->queue.empty()) {
      std::string data = std::move(self->queue.front());
      self->queue.pop_front();
      if (!self->closing) {
        error_code ec;
        co_await asio::async_write(self->master, asio::buffer(data),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      self->pendingInput -= data.size();
    }
    self->writerRunning = false;
  }

  // Sees the program's end, resolves its exit code, and closes the master once its output has
  // been taken or has gone quiet.
  static Awaitable<void> watchExit(std::shared_ptr<State> self) {
    std::optional<ExitStatus> status;
    for (;;) {
      error_code ec;
      co_await self->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return; // the descriptor went away with the executor; the destructor collects
      }
      // Collected without blocking: a spurious wake-up must not stall the loop in waitpid.
      status = System::collectExitStatus(self->processId, false);
      if (status || !System::processExists(self->processId)) {
        break;
      }
    }
    self->collected = true;
    error_code ignored;
    self->pidfd.close(ignored);
    if (!status) {
      status = ExitStatus{ExitStatus::Kind::signaled, SIGKILL}; // collected elsewhere
    }
    self->exit.resolve(status->kind == ExitStatus::Kind::exited ? status->code
                                                                : 128 + status->code);

    const SteadyTime exitedAt = self->clock->now();
    for (;;) {
      if (self->outputEnded || self->masterClosed) {
        break;
      }
      const SteadyTime now = self->clock->now();
      if (now - exitedAt >= self->timing.outputAfterExit) {
        break;
      }
      if (now - self->lastOutput >= self->timing.quietOutput &&
          System::readableBytes(self->master.native_handle()) == 0) {
        break;
      }
      co_await self->clock->sleepFor(self->timing.outputPoll);
    }
    self->closeMaster();
  }

  static Awaitable<bool> waitForEmptySession(std::shared_ptr<State> self) {
    const SteadyTime deadline = self->clock->now() + self->timing.sweepWait;
    for (;;) {
      // A read of /proc, short enough for the main context (as the process-group checks are).
      if (System::sessionProcessGroups(self->processId).empty()) {
        co_return true;
      }
      if (self->clock->now() >= deadline) {
        co_return false;
      }
      co_await self->clock->sleepFor(self->timing.sweepPoll);
    }
  }

  static Awaitable<void> sweep(std::shared_ptr<State> self) {
    bool empty = co_await waitForEmptySession(self);
    if (!empty) {
      for (int group : System::sessionProcessGroups(self->processId)) {
        System::signalProcessGroup(group, SIGKILL);
      }
      co_await waitForEmptySession(self);
    }
    self->swept.resolve(0);
  }

  void terminate() {
    if (hungUp) {
      return;
    }
    hungUp = true;
    // The session leader gets its hang-up before the master closes, as from a terminal window
    // that closes: with the master closed first, a shell between two reads can see the end of
    // its input before the kernel's signal and exit normally, as if the person had typed exit.
    if (!collected) {
      System::signalProcess(processId, SIGHUP);
      System::signalProcess(processId, SIGCONT);
    }
    closeMaster();
    tasks.spawn(executor, sweep(shared_from_this()), "terminal clean-up");
  }

  Executor executor;
  std::shared_ptr<Clock> clock;
  Timing timing;
  int processId;
  asio::posix::stream_descriptor master;
  asio::posix::stream_descriptor pidfd;
  bool closing = false;      // input is dropped from now on
  bool hungUp = false;       // terminate() has run
  bool masterClosed = false; // closed by this side
  bool outputEnded = false;  // a read saw the end
  bool collected = false;    // the program's status was collected
  bool writerRunning = false;
  std::size_t pendingInput = 0;
  std::deque<std::string> queue;
  SteadyTime lastOutput;
  PseudoTerminalExit exit;
  PseudoTerminalExit swept;
  // The input writer, the exit watcher and the clean-up sweep. Each ends with the program it
  // serves (input once the terminal closes, the watcher once the program is collected, the
  // sweep once its session is empty), which is when this state ends; none is cut short, so a
  // program is always collected and its stragglers always killed.
  TaskScope tasks;
};

std::shared_ptr<PosixPseudoTerminal> PosixPseudoTerminal::start(const PseudoTerminalLaunch &launch,
                                                                Options options) {
  PseudoTerminalSpawnOptions spawn;
  spawn.executable = launch.executable;
  spawn.arguments = launch.arguments;
  spawn.directory = launch.directory;
  spawn.environment = launch.environment;
  spawn.columns = launch.cols;
  spawn.rows = launch.rows;
  SpawnedPseudoTerminal spawned;
  try {
    spawned = System::spawnInPseudoTerminal(spawn);
  } catch (const System::Failure &failure) {
    throw PseudoTerminalError(PseudoTerminalError::spawnStep, failure.code(), failure.call());
  }
  auto clock = Clock::required(std::move(options.clock), "PosixPseudoTerminal");
  auto state = std::make_shared<State>(options.executor, std::move(clock), options.timing,
                                       std::move(spawned));
  state->tasks.spawn(options.executor, State::watchExit(state), "terminal exit");
  return std::make_shared<PosixPseudoTerminal>(std::move(state));
}

PosixPseudoTerminal::PosixPseudoTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {}

PosixPseudoTerminal::~PosixPseudoTerminal() {
  if (!state_->hungUp) {
    state_->hungUp = true;
    state_->closeMaster();
    for (int group : System::sessionProcessGroups(state_->processId)) {
      System::signalProcessGroup(group, SIGKILL);
    }
    state_->swept.resolve(0);
  }
}

int PosixPseudoTerminal::pid() const { return state_->processId; }

Awaitable<std::optional<std::string>> PosixPseudoTerminal::nextOutput() {
  return State::read(state_);
}

bool PosixPseudoTerminal::write(std::string_view data) { return state_->write(data); }

void PosixPseudoTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  if (state_->master.is_open()) {
    System::setTerminalSize(state_->master.native_handle(), cols, rows);
  }
}

void PosixPseudoTerminal::terminate() { state_->terminate(); }

Awaitable<void> PosixPseudoTerminal::terminated() {
  auto state = state_;
  co_await state->swept.value();
}

Awaitable<int> PosixPseudoTerminal::exitCode() {
  auto state = state_;
  co_return co_await state->exit.value();
}

std::size_t PosixPseudoTerminal::pendingInput() const { return state_->pendingInput; }

std::pair<std::uint16_t, std::uint16_t> PosixPseudoTerminal::size() const {
  if (!state_->master.is_open()) {
    return {0, 0};
  }
  return System::terminalSize(state_->master.native_handle());
}

namespace PseudoTerminals {

std::optional<PseudoTerminalFactory> defaultFactory(Executor executor,
                                                    std::shared_ptr<Clock> clock) {
  if (!System::pseudoTerminalsAvailable()) {
    return std::nullopt;
  }
  return PseudoTerminalFactory(
      [executor, clock](const PseudoTerminalLaunch &launch) -> std::shared_ptr<PseudoTerminal> {
        PosixPseudoTerminal::Options options{executor, clock, {}};
        return PosixPseudoTerminal::start(launch, std::move(options));
      });
}

} // namespace PseudoTerminals
} // namespace kestro
