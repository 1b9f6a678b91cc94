#pragma once

// Starting a line-oriented agent program and talking to it over its standard streams. The
// child-process implementation is AgentSubprocess; another one reaches a Codex desktop app's
// app-server over loopback HTTP. Callers do not care which one they hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"

namespace kestro {

// How a launched agent process ended.
struct AgentProcessExit {
  // The exit code, or 128 plus the signal number for a child ended by a signal.
  std::int32_t status = 0;
  // A human-readable cause, from the child's last line of standard error.
  std::optional<std::string> reason;
  bool operator==(const AgentProcessExit &) const = default;
};

class AgentProcess {
public:
  virtual ~AgentProcess() = default;

  // The next chunk of standard output as the program wrote it (no framing), or nothing once the
  // stream has ended. One reader at a time.
  virtual Awaitable<std::optional<std::string>> readStdout() = 0;
  // Writes the bytes whole to standard input, after every write requested before.
  virtual Awaitable<void> writeStdin(std::string data) = 0;
  // Stops the program; returns at once and never fails.
  virtual void terminate() = 0;
  // How the program ended. Never fails.
  virtual Awaitable<AgentProcessExit> waitForExit() = 0;
};

// How the program ended, awaited once its output has ended: a program that lives on then can
// answer nothing more, so unless it exits by itself within `grace` it is ended (`terminate`),
// and what waited on it fails with its end.
Awaitable<AgentProcessExit> waitForExitAfterOutput(std::shared_ptr<AgentProcess> process,
                                                   std::shared_ptr<Clock> clock, Duration grace);

class AgentProcessLauncher {
public:
  virtual ~AgentProcessLauncher() = default;

  // Starts the program; its process works on `executor`. Throws (AgentProcessError of kind
  // `launchFailed` for a child process) when it cannot be started; no failure to start is
  // reported later.
  virtual std::shared_ptr<AgentProcess> launch(const Executor &executor) const = 0;
};

} // namespace kestro
