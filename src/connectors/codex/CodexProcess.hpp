#pragma once

// Starting a line-oriented agent program and talking to it over its standard streams. The
// child-process implementation is CodexSubprocess; another one reaches a Codex desktop app's
// app-server over loopback HTTP. Callers do not care which one they hold.

#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connectors/codex/CodexAppServerEvent.hpp"

namespace kestro::codex {

class CodexProcessHandle {
public:
  virtual ~CodexProcessHandle() = default;

  // The next chunk of standard output as the program wrote it (no framing), or nothing once the
  // stream has ended. One reader at a time.
  virtual Awaitable<std::optional<std::string>> readStdout() = 0;
  // Writes the bytes whole to standard input, after every write requested before.
  virtual Awaitable<void> writeStdin(std::string data) = 0;
  // Stops the program; returns at once and never fails.
  virtual void terminate() = 0;
  // How the program ended. Never fails.
  virtual Awaitable<CodexProcessExit> waitForExit() = 0;
};

class CodexProcessLauncher {
public:
  virtual ~CodexProcessLauncher() = default;

  // Starts the program; its handle works on `executor`. Throws CodexAppServerError (reason
  // `launchFailed`) when it cannot be started; no failure to start is reported later.
  virtual std::shared_ptr<CodexProcessHandle> launch(const Executor &executor) const = 0;
};

} // namespace kestro::codex
