#pragma once

// One run of an agent program per turn (Hermes, Pi): the program's standard output streamed to a
// handler chunk by chunk as it arrives, and its end reported exactly once, with its exit status,
// after both the end of the output and the end of the process; when a descendant keeps the output
// pipe open, 2 seconds after the process ended. Output that still comes later is dropped.
//
// The launcher and the handle are interfaces, so that a connector can be driven by a scripted
// launcher in tests; `ChildTurnLauncher` starts a real child process: in a process group of its
// own, standard error on /dev/null, standard input on /dev/null or fed the request's text, the
// request's input file written before and removed after, standard output read with asynchronous
// reads on the given executor (no polling thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "platform/Environment.hpp"
#include "platform/ProcessSpawn.hpp"

namespace kestro {

// One program to start.
struct TurnLaunchRequest {
  // Full path of the program.
  std::string executable{};
  // The command line without the program.
  std::vector<std::string> arguments{};
  std::string workingDirectory{};
  // The child's whole environment; nothing else is inherited.
  Environment environment{};
  // Written to the child's standard input, which is then closed; without it the input is
  // /dev/null. A prompt goes here rather than on the command line, where every local user can
  // read it and its length is bounded.
  std::optional<std::string> standardInput{};
  // For a program that reads its prompt from a file it is given: `contents` is written to an
  // owner-only file (0600, in a folder of its own, 0700) whose path follows `option` at the end
  // of the command line, and the folder is removed once the program has ended. No prompt shows
  // in the process list, and no length limit of the command line applies.
  struct InputFile {
    std::string option{};
    std::string contents{};
    bool operator==(const InputFile &) const = default;
  };
  std::optional<InputFile> inputFile{};

  bool operator==(const TurnLaunchRequest &) const = default;
};

// A started run. Called on the executor the run was launched on.
class TurnProcessHandle {
public:
  virtual ~TurnProcessHandle() = default;
  // Ends the run and everything it started: SIGTERM to its process group and descendants, then
  // SIGKILL to what is left after the grace period. Nothing once the program has ended.
  virtual void interrupt() = 0;
  // Asks the program itself to end (SIGTERM to it alone). Nothing once it has ended.
  virtual void terminate() = 0;
};

class TurnProcessLauncher {
public:
  // One chunk of standard output, as the program wrote it (no framing).
  using OutputHandler = std::function<void(std::string_view chunk)>;
  // The exit status: the exit code, or 128 + the signal number for a program ended by a signal.
  using ExitHandler = std::function<void(std::int32_t status)>;

  virtual ~TurnProcessLauncher() = default;

  // Starts the program. Both handlers run on `executor`, never inside `launch`; `onExit` exactly
  // once, after every `onOutput`. Throws a kestro::Error whose user message says why the program
  // could not be started; a run that started reports every later trouble through its exit.
  virtual std::shared_ptr<TurnProcessHandle> launch(const Executor &executor,
                                                    const TurnLaunchRequest &request,
                                                    OutputHandler onOutput, ExitHandler onExit) = 0;
};

class ChildTurnLauncher final : public TurnProcessLauncher {
public:
  // How long the end of the output is awaited after the process ended.
  static constexpr Duration outputGrace = std::chrono::seconds(2);

  // `clock` times the output grace and the grace between SIGTERM and SIGKILL of `interrupt`.
  explicit ChildTurnLauncher(std::shared_ptr<Clock> clock);

  std::shared_ptr<TurnProcessHandle> launch(const Executor &executor,
                                            const TurnLaunchRequest &request,
                                            OutputHandler onOutput, ExitHandler onExit) override;

private:
  std::shared_ptr<Clock> clock_;
};

// The exit status a run reports for how the child ended.
std::int32_t turnExitStatus(const ExitStatus &status);

} // namespace kestro
