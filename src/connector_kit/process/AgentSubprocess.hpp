#pragma once

// A line-oriented agent program run as a child process with piped standard streams: the Codex
// app-server, and every ACP agent the ACP and DeepSeek harness connectors start.
//
// - Standard output arrives as raw chunks in order. The stream ends at end of file, or once the
//   child has ended: then everything already in the pipe is still delivered, and a descendant
//   that keeps the pipe open does not hold the end back. At most about 1 MiB is read ahead of
//   `readStdout`; beyond that the child waits on its pipe.
// - Writes reach standard input whole, one at a time, in the order they were asked for; once
//   standard input is closed (by `terminate`, at the child's end, or when the handle is let go)
//   every write fails with `notRunning`.
// - The exit carries the child's last line of standard error (colour codes removed, at most 200
//   characters) as its reason, unless standard error is forwarded to this process's own.
// - `terminate` closes standard input and ends the child with everything it started: SIGTERM to
//   its process group and its descendants, SIGKILL to whatever is left after the grace period.
// - Letting go of the handle closes standard input and leaves the child to end by itself.
//
// Lives on one executor (the main context); all its coroutines run there.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class AgentSubprocess final : public AgentProcess {
public:
  struct Options {
    std::string executablePath;
    std::vector<std::string> arguments;     // without the program itself
    std::optional<Environment> environment; // the whole environment; absent inherits this one's
    std::optional<std::filesystem::path> currentDirectory;
    bool forwardStderr = false;
    // How long `terminate` waits after SIGTERM before SIGKILL, on `clock`.
    std::chrono::milliseconds terminationGrace{3000};
    std::shared_ptr<Clock> clock;
  };

  // Starts the child. Throws AgentProcessError (kind `launchFailed`, diagnosis
  // `agentNotInstalled` when the path is no executable file).
  static std::shared_ptr<AgentSubprocess> start(const Executor &executor, Options options);

  ~AgentSubprocess() override;
  AgentSubprocess(const AgentSubprocess &) = delete;
  AgentSubprocess &operator=(const AgentSubprocess &) = delete;

  Awaitable<std::optional<std::string>> readStdout() override;
  Awaitable<void> writeStdin(std::string data) override;
  void terminate() override;
  Awaitable<AgentProcessExit> waitForExit() override;

  // Waits until the termination `terminate` began has finished: the child collected and nothing
  // of its group left running (or SIGKILLed once the grace ran out). At once when none began.
  Awaitable<void> waitForTermination();

  // The child's id, which is also the id of its process group.
  int processId() const;
  // Bytes of standard output read from the pipe that `readStdout` has not returned yet.
  std::size_t queuedOutputBytes() const;

  struct State;

private:
  explicit AgentSubprocess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace kestro
