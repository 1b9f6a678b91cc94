#pragma once

// A program running on a pseudo-terminal, as the terminal sessions see it: its output as a
// sequence of chunks, its input, its size, its end and the clean-up of everything it started.
// The implementation on this system is PosixPseudoTerminal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro {

// What a terminal starts.
struct PseudoTerminalLaunch {
  // The program's full path.
  std::string executable;
  // The argument vector; its first element names the program (its title).
  std::vector<std::string> arguments;
  // The working folder.
  std::string directory;
  // The program's complete environment.
  Environment environment;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;

  bool operator==(const PseudoTerminalLaunch &) const = default;
};

// A failed terminal step with its errno; the text is "<step>: errno <code>". Every failure to
// start carries `spawnStep`, whichever call failed (`call()` names it, for logs).
class PseudoTerminalError : public Error {
public:
  static constexpr const char *spawnStep = "posix_spawn";

  PseudoTerminalError(std::string step, int code, std::string call = {});

  const std::string &step() const { return step_; }
  int code() const { return code_; }
  const std::string &call() const { return call_; }

private:
  std::string step_;
  int code_;
  std::string call_;
};

namespace PseudoTerminalLimits {
// Input accepted and not yet written, per terminal.
inline constexpr std::size_t maxPendingInput = 1024 * 1024;
// The most a single output chunk holds.
inline constexpr std::size_t outputChunkSize = 16 * 1024;
} // namespace PseudoTerminalLimits

// A value set once and awaited by any number of waiters, from any thread. A cancelled waiter
// stops waiting with operation_aborted; the value stays for later waiters.
class PseudoTerminalExit {
public:
  // Stores the code and releases every waiter; later calls change nothing.
  void resolve(int code);
  Awaitable<int> value();
  std::optional<int> current() const;

private:
  mutable std::mutex mutex_;
  std::optional<int> code_;
  std::vector<OneShot<int>> waiters_;
};

class PseudoTerminal {
public:
  virtual ~PseudoTerminal() = default;

  // The started program's process id.
  virtual int pid() const = 0;

  // The next chunk of output: the bytes of one read, at most outputChunkSize; none once the
  // output has ended. One reader at a time; nothing is read ahead, so the program waits while
  // no one takes its output. A cancelled reader gets operation_aborted and loses nothing.
  virtual Awaitable<std::optional<std::string>> nextOutput() = 0;

  // Queues input; false (nothing queued) when it would put more than maxPendingInput pending.
  // Input after the terminal closed is dropped, and the answer is true.
  virtual bool write(std::string_view data) = 0;

  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;

  // Ends the program and everything it started; returns at once. Only the first call acts.
  virtual void terminate() = 0;

  // Returns when the clean-up begun by terminate() has finished.
  virtual Awaitable<void> terminated() { co_return; }

  // The program's exit code, waiting for it to end: its status, or 128 + the signal that ended
  // it.
  virtual Awaitable<int> exitCode() = 0;
};

// Starts a terminal; throws PseudoTerminalError. May be called from any thread.
using PseudoTerminalFactory =
    std::function<std::shared_ptr<PseudoTerminal>(const PseudoTerminalLaunch &)>;

namespace PseudoTerminals {

// The factory of this system's pseudo-terminals when they can be opened here, else none (the host
// then offers no terminals). Terminals live on `executor` and time their clean-up on `clock`.
std::optional<PseudoTerminalFactory> defaultFactory(Executor executor,
                                                    std::shared_ptr<Clock> clock);

} // namespace PseudoTerminals
} // namespace kestro
