#include "connector_kit/process/AgentSubprocess.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>

#include <boost/system/system_error.hpp>

#include "async/AsyncQueue.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/process/AgentProcessError.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("agentsubprocess");
  return log;
}

// Output read ahead of the owner at most, before the child is left to wait on its pipe.
constexpr std::size_t maxQueuedOutput = 1024 * 1024;

// How much of the end of standard error is kept for the exit reason.
constexpr std::size_t stderrTailLimit = 4096;
constexpr std::size_t reasonCharacters = 200;

// The text without terminal escape sequences (colours, cursor moves, window titles): agents colour
// their standard error, and the codes must not end up in an exit reason.
std::string withoutEscapeSequences(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  std::size_t at = 0;
  auto within = [&](std::size_t index, char low, char high) {
    return index < text.size() && text[index] >= low && text[index] <= high;
  };
  while (at < text.size()) {
    if (text[at] != '\x1b') {
      plain += text[at++];
      continue;
    }
    if (text.substr(at + 1).starts_with('[')) {
      // CSI: parameter and intermediate bytes, then one final byte.
      at += 2;
      while (within(at, 0x20, 0x3F)) {
        ++at;
      }
      if (within(at, 0x40, 0x7E)) {
        ++at;
      }
    } else if (text.substr(at + 1).starts_with(']')) {
      // OSC: up to BEL or ESC "\" (never past the end of the line).
      at += 2;
      while (at < text.size() && text[at] != '\x07' && text[at] != '\n' &&
             !(text[at] == '\x1b' && text.substr(at + 1).starts_with('\\'))) {
        ++at;
      }
      if (at < text.size() && text[at] != '\n') {
        at += text[at] == '\x07' ? 1 : 2;
      }
    } else if (within(at + 1, 0x20, 0x7E)) {
      at += 2; // a two-character sequence
    } else {
      ++at;
    }
  }
  return plain;
}

// The last non-empty line of standard error, trimmed and cut to 200 characters; nothing when
// that line is blank (earlier lines are not consulted).
std::optional<std::string> exitReason(std::string_view tail) {
  std::string plain = withoutEscapeSequences(text::repairedUTF8(tail));
  auto lines = text::splitDroppingEmpty(plain, "\n");
  if (lines.empty()) {
    return std::nullopt;
  }
  std::string last = text::trimmed(lines.back());
  if (last.empty()) {
    return std::nullopt;
  }
  return text::prefix(last, reasonCharacters);
}

// A subcommand or flag such as "app-server", "acp" or "--experimental-acp": lower-case letters
// and hyphens only, short. A setting ("KEY=value", "--token=…") or a token never is one.
bool namesAMode(std::string_view argument) {
  return !argument.empty() && argument.size() <= 32 &&
         std::all_of(argument.begin(), argument.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

std::int32_t exitCode(const ExitStatus &status) {
  return status.kind == ExitStatus::Kind::exited ? status.code : 128 + status.code;
}

// One job of the standard-input queue: bytes to write, or the closing when absent.
struct StdinJob {
  std::optional<std::string> bytes;
  OneShot<void> done;
};

} // namespace

struct AgentSubprocess::State {
  State(Executor executor, std::unique_ptr<ChildProcess> child, bool forwardStderr)
      : executor(std::move(executor)), child(std::move(child)), forwardStderr(forwardStderr) {}

  Executor executor;
  std::unique_ptr<ChildProcess> child;
  bool forwardStderr;

  AsyncQueue<std::string> output = AsyncQueue<std::string>::unbounded();
  TaskHandle outputReader;
  bool exitSeen = false; // tells the reader to take what is left in the pipe and end
  // Output read but not yet taken by `readStdout`, and the reader's wait for room below
  // `maxQueuedOutput`: a child that writes faster than its owner reads waits on its full pipe
  // instead of filling this process's memory.
  std::size_t queuedBytes = 0;
  std::optional<OneShot<void>> room;

  AsyncQueue<StdinJob> stdinJobs = AsyncQueue<StdinJob>::unbounded();
  bool stdinClosed = false; // only touched by the stdin writer

  std::optional<AgentProcessExit> exit;
  std::vector<OneShot<AgentProcessExit>> exitWaiters;

  bool terminationBegun = false;
  TaskHandle termination;
  // The stdin writer and the exit watcher: the writer ends once its queue is finished (at the
  // latest when the handle goes), the watcher once the child is collected. Neither is cut short,
  // so queued input still goes out and the child's end is always seen.
  TaskScope tasks;

  void closeStdin() {
    StdinJob job{std::nullopt, OneShot<void>()};
    stdinJobs.push(std::move(job));
  }

  // Hands chunks to the reader until end of file, or until the child has ended; then whatever
  // the pipe still holds is taken without waiting and the stream ends.
  static Awaitable<void> readOutput(std::shared_ptr<State> self) {
    std::vector<char> storage(64 * 1024);
    const std::span<char> buffer(storage);
    for (;;) {
      std::size_t got = 0;
      bool failed = false;
      try {
        got = co_await self->child->readSome(buffer);
      } catch (const boost::system::system_error &) {
        failed = true; // cancelled once the end was seen, or the pipe failed
      }
      if (got > 0) {
        self->queue(std::string(buffer.data(), got));
      }
      if (self->exitSeen) {
        // The pipe holds at most its capacity: all of it is taken, room or not.
        while (std::size_t more = self->child->readAvailable(buffer)) {
          self->queue(std::string(buffer.data(), more));
        }
        break;
      }
      if (got == 0 || failed) {
        break;
      }
      if (self->queuedBytes >= maxQueuedOutput && !self->output.isTerminated()) {
        OneShot<void> room;
        self->room = room;
        try {
          co_await room.value();
        } catch (const boost::system::system_error &) {
          // Cancelled once the end was seen: the next read fails and the rest is taken.
        }
      }
    }
    self->output.finish();
  }

  void queue(std::string chunk) {
    const std::size_t size = chunk.size();
    if (output.push(std::move(chunk))) {
      queuedBytes += size;
    }
  }

  // The owner took a chunk, or gave up the output: the reader may go on.
  void taken(std::size_t size) {
    queuedBytes -= std::min(queuedBytes, size);
    if (room && (queuedBytes < maxQueuedOutput || output.isTerminated())) {
      std::exchange(room, std::nullopt)->resume();
    }
  }

  static Awaitable<void> writeStdin(std::shared_ptr<State> self) {
    while (auto job = co_await self->stdinJobs.next()) {
      if (!job->bytes) {
        if (!self->stdinClosed) {
          self->stdinClosed = true;
          self->child->closeStandardInput();
        }
        job->done.resume();
        continue;
      }
      if (self->stdinClosed) {
        job->done.resumeThrowing(AgentProcessError::stdinClosed());
        continue;
      }
      try {
        co_await self->child->write(*job->bytes);
        job->done.resume();
      } catch (...) {
        job->done.resumeThrowing(std::current_exception());
      }
    }
  }

  static Awaitable<void> watchExit(std::shared_ptr<State> self) {
    // Returns once standard error has been taken up to the child's end.
    ExitStatus status = co_await self->child->wait();
    self->closeStdin();
    self->exitSeen = true;
    self->outputReader.cancel();
    std::optional<std::string> reason;
    if (!self->forwardStderr) {
      reason = exitReason(self->child->standardErrorTail());
    }
    self->exit = AgentProcessExit{exitCode(status), std::move(reason)};
    for (const auto &waiter : std::exchange(self->exitWaiters, {})) {
      waiter.resume(*self->exit);
    }
  }
};

std::shared_ptr<AgentSubprocess> AgentSubprocess::start(const Executor &executor, Options options) {
  ChildProcess::Options child;
  child.arguments.push_back(options.executablePath);
  child.arguments.insert(child.arguments.end(), options.arguments.begin(), options.arguments.end());
  child.environment = std::move(options.environment);
  child.workingDirectory = std::move(options.currentDirectory);
  child.standardErrorTailLimit = stderrTailLimit;
  if (options.forwardStderr) {
    child.onStandardError = [](std::string_view piece) {
      std::fwrite(piece.data(), 1, piece.size(), stderr);
      std::fflush(stderr);
    };
  }
  child.terminationGrace = options.terminationGrace;
  child.clock = Clock::required(options.clock, "AgentSubprocess");

  // Named in the log by its file and first argument ("codex app-server", "opencode acp"): the
  // launcher starts other agents' programs too, and the rest of the line may hold settings. The
  // first argument comes from a user's agent manifest as well ("env", "API_KEY=…"), so only one
  // that names a mode is shown as it stands.
  const std::string program = std::filesystem::path(options.executablePath).filename().string();
  const std::optional<std::string> mode =
      options.arguments.empty() ? std::nullopt : std::optional(options.arguments.front());
  std::unique_ptr<ChildProcess> process;
  try {
    process = ChildProcess::start(executor, std::move(child));
  } catch (const System::Failure &failure) {
    throw AgentProcessError::launchFailed(options.executablePath,
                                          System::errorMessage(failure.code()));
  } catch (const std::exception &failure) {
    throw AgentProcessError::launchFailed(options.executablePath, failure.what());
  }
  LogMessage started;
  started << logPublic(program);
  if (mode && namesAMode(*mode)) {
    started << " " << logPublic(*mode);
  } else if (mode) {
    started << " " << logPrivate(*mode);
  }
  logger().info(started << " pid=" << logPublic(process->processId()));

  auto state = std::make_shared<State>(executor, std::move(process), options.forwardStderr);
  // Output nobody will take any more is read and dropped, not left in the pipe.
  std::weak_ptr<State> weak = state;
  state->output.setOnTermination([weak] {
    if (auto live = weak.lock()) {
      live->taken(0);
    }
  });
  state->outputReader = spawnTask(executor, State::readOutput(state), "agent stdout");
  state->tasks.spawn(executor, State::writeStdin(state), "agent stdin");
  state->tasks.spawn(executor, State::watchExit(state), "agent exit");
  return std::shared_ptr<AgentSubprocess>(new AgentSubprocess(std::move(state)));
}

AgentSubprocess::AgentSubprocess(std::shared_ptr<State> state) : state_(std::move(state)) {}

AgentSubprocess::~AgentSubprocess() {
  // Nobody reads or writes any more: standard input closes after what was queued, output is
  // dropped, and the child ends by itself.
  state_->closeStdin();
  state_->stdinJobs.finish();
  state_->output.cancel();
}

Awaitable<std::optional<std::string>> AgentSubprocess::readStdout() {
  auto state = state_;
  std::optional<std::string> chunk = co_await state->output.next();
  state->taken(chunk ? chunk->size() : 0);
  co_return chunk;
}

std::size_t AgentSubprocess::queuedOutputBytes() const { return state_->queuedBytes; }

Awaitable<void> AgentSubprocess::writeStdin(std::string data) {
  auto state = state_;
  StdinJob job{std::move(data), OneShot<void>()};
  OneShot<void> done = job.done;
  if (!state->stdinJobs.push(std::move(job))) {
    throw AgentProcessError::stdinClosed();
  }
  co_await done.value();
}

void AgentSubprocess::terminate() {
  if (state_->terminationBegun) {
    return;
  }
  state_->terminationBegun = true;
  state_->closeStdin();
  // Once the child has been collected this reaches only what is left of its group.
  auto state = state_;
  state_->termination = spawnTask(
      state_->executor, [state]() -> Awaitable<void> { co_await state->child->terminate(); },
      "agent terminate");
}

Awaitable<AgentProcessExit> AgentSubprocess::waitForExit() {
  auto state = state_;
  if (state->exit) {
    co_return *state->exit;
  }
  // The box is only ever given the exit: a cancelled caller ends with its cancellation.
  OneShot<AgentProcessExit> box;
  state->exitWaiters.push_back(box);
  AgentProcessExit exit = co_await box.value();
  co_return exit;
}

Awaitable<void> AgentSubprocess::waitForTermination() {
  TaskHandle termination = state_->termination;
  if (termination) {
    co_await termination.join();
  }
}

int AgentSubprocess::processId() const { return state_->child->processId(); }

} // namespace kestro
