#include "connector_kit/process/TurnProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include <boost/system/system_error.hpp>

#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Error.hpp"

namespace kestro {

namespace {

// One run: the child, its handlers and the two ends (output and process) joined into one exit.
// The owner-only folder that holds a run's input file; removed with the object.
class InputFolder {
public:
  // Makes the folder (0700) in the temporary folder and writes the file (0600) in it. Throws
  // kestro::Error when either cannot be made.
  explicit InputFolder(std::string_view contents) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
      base = "/tmp";
    }
    std::string pattern = (base / "kestro-input-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const int code = errno;
      throw Error("mkdtemp", System::errorMessage(code));
    }
    folder_ = pattern;
    try {
      System::writeRuntimeFile(contents, file());
    } catch (const System::Failure &failure) {
      remove();
      throw Error(failure.what(), System::errorMessage(failure.code()));
    } catch (const std::exception &failure) {
      remove();
      throw Error(failure.what(), failure.what());
    }
  }
  ~InputFolder() { remove(); }
  InputFolder(const InputFolder &) = delete;
  InputFolder &operator=(const InputFolder &) = delete;

  std::filesystem::path file() const { return folder_ / "input"; }
  void remove() {
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

private:
  std::filesystem::path folder_;
};

struct TurnState {
  TurnState(std::unique_ptr<ChildProcess> child, TurnProcessLauncher::OutputHandler onOutput,
            TurnProcessLauncher::ExitHandler onExit, std::shared_ptr<Clock> clock,
            std::unique_ptr<InputFolder> input)
      : child(std::move(child)), onOutput(std::move(onOutput)), onExit(std::move(onExit)),
        clock(std::move(clock)), input(std::move(input)) {}

  std::unique_ptr<ChildProcess> child;
  TurnProcessLauncher::OutputHandler onOutput;
  TurnProcessLauncher::ExitHandler onExit;
  std::shared_ptr<Clock> clock;
  // The request's input file, kept while the program runs.
  std::unique_ptr<InputFolder> input;
  TaskHandle reader;
  // The end watcher and an interrupt's terminate: both end with the child (the terminate also
  // reaches what its process group still runs), so nothing cancels them early.
  TaskScope tasks;
  bool endOfOutput = false;
  std::optional<std::int32_t> status;
  bool reported = false;
  bool interrupting = false;

  void sawEndOfOutput() {
    endOfOutput = true;
    reportIfDone();
  }

  void terminated(std::int32_t exitStatus) {
    status = exitStatus;
    input.reset();
    reportIfDone();
  }

  void reportIfDone() {
    if (reported || !endOfOutput || !status) {
      return;
    }
    reported = true;
    // The handlers usually hold their owner; nothing of them is needed any more.
    onOutput = nullptr;
    auto exit = std::exchange(onExit, nullptr);
    exit(*status);
  }

  static Awaitable<void> readOutput(std::shared_ptr<TurnState> self) {
    std::vector<char> storage(64 * 1024);
    const std::span<char> buffer(storage);
    for (;;) {
      std::size_t got = 0;
      try {
        got = co_await self->child->readSome(buffer);
      } catch (const boost::system::system_error &) {
        break; // given up after the grace, or the pipe failed
      }
      if (got == 0) {
        break;
      }
      if (self->onOutput) {
        self->onOutput(std::string_view(buffer.data(), got));
      }
    }
    self->sawEndOfOutput();
  }

  // The whole text, then the end of the input. A child that stops reading early (it ended, or
  // closed its input) only loses what it did not want.
  static Awaitable<void> feedInput(std::shared_ptr<TurnState> self, std::string text) {
    try {
      co_await self->child->write(text);
    } catch (const boost::system::system_error &) {
    }
    self->child->closeStandardInput();
  }

  static Awaitable<void> watchEnd(std::shared_ptr<TurnState> self) {
    ExitStatus status = co_await self->child->wait();
    self->terminated(turnExitStatus(status));
    if (self->reported) {
      co_return;
    }
    // A descendant may hold the pipe open: the end of the output is awaited only a short while.
    co_await self->clock->sleepFor(ChildTurnLauncher::outputGrace);
    self->reader.cancel();
    self->sawEndOfOutput();
  }
};

class ChildTurnProcess final : public TurnProcessHandle {
public:
  ChildTurnProcess(Executor executor, std::shared_ptr<TurnState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  void interrupt() override {
    if (state_->child->exitStatus() || state_->interrupting) {
      return;
    }
    state_->interrupting = true;
    auto state = state_;
    auto ending = [state]() -> Awaitable<void> { co_await state->child->terminate(); };
    state_->tasks.spawn(executor_, std::move(ending), "turn interrupt");
  }

  void terminate() override {
    if (!state_->child->exitStatus()) {
      state_->child->signalChild(SIGTERM);
    }
  }

private:
  Executor executor_;
  std::shared_ptr<TurnState> state_;
};

} // namespace

std::int32_t turnExitStatus(const ExitStatus &status) {
  return status.kind == ExitStatus::Kind::exited ? status.code : 128 + status.code;
}

ChildTurnLauncher::ChildTurnLauncher(std::shared_ptr<Clock> clock)
    : clock_(Clock::required(std::move(clock), "ChildTurnLauncher")) {}

std::shared_ptr<TurnProcessHandle> ChildTurnLauncher::launch(const Executor &executor,
                                                             const TurnLaunchRequest &request,
                                                             OutputHandler onOutput,
                                                             ExitHandler onExit) {
  ChildProcess::Options options;
  options.arguments.push_back(request.executable);
  options.arguments.insert(options.arguments.end(), request.arguments.begin(),
                           request.arguments.end());
  options.environment = request.environment;
  options.workingDirectory = std::filesystem::path(request.workingDirectory);
  options.pipeStandardInput = request.standardInput.has_value();
  options.pipeStandardError = false;
  options.clock = clock_;
  std::unique_ptr<InputFolder> input;
  if (request.inputFile) {
    input = std::make_unique<InputFolder>(request.inputFile->contents);
    options.arguments.push_back(request.inputFile->option);
    options.arguments.push_back(input->file().string());
  }

  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, std::move(options));
  } catch (const System::Failure &failure) {
    throw Error(failure.what(), System::errorMessage(failure.code()));
  }
  auto state = std::make_shared<TurnState>(std::move(child), std::move(onOutput), std::move(onExit),
                                           clock_, std::move(input));
  state->reader = spawnTask(executor, TurnState::readOutput(state), "turn output");
  state->tasks.spawn(executor, TurnState::watchEnd(state), "turn end");
  if (request.standardInput) {
    state->tasks.spawn(executor, TurnState::feedInput(state, *request.standardInput), "turn input");
  }
  return std::make_shared<ChildTurnProcess>(executor, std::move(state));
}

} // namespace kestro
