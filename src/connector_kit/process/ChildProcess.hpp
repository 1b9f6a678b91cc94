#pragma once

// A child process driven from the main io_context: pipes for its standard streams read and
// written as awaitables, its own process group, its end observed through a pidfd (no SIGCHLD
// handler anywhere), a bounded tail of its standard error, and termination of its whole group.
//
// Use one ChildProcess from one thread: the thread that runs its executor. Its coroutines hold
// the shared state, not the object, so the owner may drop it while one of them waits.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/Clock.hpp"
#include "platform/Environment.hpp"
#include "platform/ProcessSpawn.hpp"

namespace kestro {

class ChildProcess {
public:
  struct Options {
    // The program first: a path, or a name searched on the child's PATH.
    std::vector<std::string> arguments;
    // The child's whole environment; absent means this process's own. Either way the task
    // tools' variables are filtered as `environmentFor` says.
    std::optional<Environment> environment;
    std::optional<std::filesystem::path> workingDirectory;
    // A stream that is not piped is connected to /dev/null.
    bool pipeStandardInput = true;
    bool pipeStandardOutput = true;
    // False connects standard error to /dev/null: nothing of it is kept or reported.
    bool pipeStandardError = true;
    // How much of the end of standard error is kept for diagnostics.
    std::size_t standardErrorTailLimit = 64 * 1024;
    // Called with each piece of standard error as it arrives.
    std::function<void(std::string_view)> onStandardError;
    // When set, the child gets this signal from the kernel once this process dies, however it
    // dies: for a program that would go on working after losing the process that drives it.
    std::optional<int> deathSignal;
    // How long `terminate` waits after SIGTERM before it sends SIGKILL, on `clock`.
    std::chrono::milliseconds terminationGrace{3000};
    // Required.
    std::shared_ptr<Clock> clock;
  };

  // The environment a child gets: `given`, or this process's `own`, without the task tools'
  // variables unless a phone task set them. A daemon started from an agent's shell inherits that
  // agent's KESTRO_TOOLS_URL, KESTRO_TASK_TOKEN and KESTRO_CLI: they reach a child only as the
  // set of a task of this process, known by a task token other than the inherited one.
  // KESTRO_CONTEXT_PIPE marks another program's task context and never passes.
  static Environment environmentFor(std::optional<Environment> given, const Environment &own);

  // Starts the child. Throws System::Failure when it cannot be started.
  static std::unique_ptr<ChildProcess> start(boost::asio::any_io_executor executor,
                                             Options options);

  // A child still running is killed with its group (SIGKILL); its status is still collected.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // The child's id, which is also the id of its process group.
  int processId() const;

  // Reads what standard output has; 0 once it has ended. Throws boost::system::system_error.
  boost::asio::awaitable<std::size_t> readSome(std::span<char> buffer);
  // Reads what standard output holds right now without waiting: 0 when nothing is waiting or it
  // has ended. With `readSome`, this takes the last output of a child that has ended while a
  // descendant still holds the pipe open.
  std::size_t readAvailable(std::span<char> buffer);
  // Reads standard output to its end. Throws when more than `limit` bytes arrive.
  boost::asio::awaitable<std::string> readToEnd(std::size_t limit = 64 * 1024 * 1024);

  // Writes all bytes to standard input. Throws boost::system::system_error (broken pipe once the
  // child has closed its end, bad descriptor after `closeStandardInput`).
  boost::asio::awaitable<void> write(std::string_view bytes);
  void closeStandardInput();

  // Waits for the child to end. Any number of callers may wait at once; a cancelled caller
  // stops waiting with operation_aborted.
  boost::asio::awaitable<ExitStatus> wait();
  // The exit status once the child has ended and been collected.
  std::optional<ExitStatus> exitStatus() const;

  // The last bytes written to standard error (everything the child wrote before its end is in it
  // once `wait` has returned), starting on a whole UTF-8 character.
  std::string standardErrorTail() const;

  // Sends a signal to the child's process group while any member is alive.
  void signal(int signal);
  // Sends a signal to the child alone, while it has not been collected (its id cannot have been
  // taken by another process then).
  void signalChild(int signal);
  // SIGTERM to the group and the child's descendants, then SIGKILL to whatever is left once the
  // child and its group have ended or the grace period has passed. Returns the child's status.
  boost::asio::awaitable<ExitStatus> terminate();
  // SIGKILL to the group and the child's descendants at once.
  void kill();

  // What a child printed on standard output and how it ended.
  struct Run {
    std::string output;
    ExitStatus status;
  };
  // Reads standard output to its end, at most `limit` bytes (an output that cannot be read, or
  // is longer, counts as none), then waits for the child. Throws only when cancelled.
  static boost::asio::awaitable<Run> runToEnd(std::shared_ptr<ChildProcess> child,
                                              std::size_t limit);
  // A short run of a program for what it prints (its version, its help): the standard output
  // (at most `outputLimit` bytes) of a child started with `options` that exits with 0 within
  // `timeLimit` on `options.clock`. None when it cannot start, fails, or overruns; an overrunning
  // child is killed at once, or ended with `terminate` when `gently`.
  static boost::asio::awaitable<std::optional<std::string>>
  printedOutput(Options options, Duration timeLimit, std::size_t outputLimit, bool gently);

  struct State;

private:
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace kestro
