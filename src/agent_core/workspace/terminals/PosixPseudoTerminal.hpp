#pragma once

// A pseudo-terminal of this system: the program leads a new session whose controlling terminal
// is the slave; this process holds only the master (close-on-exec) and a pidfd.
//
// Everything runs on the executor given at the start: output is read there one chunk per
// `nextOutput`, input is written there in call order, the end is seen through the pidfd (no
// SIGCHLD handler). After the program's exit the master stays open until the output ends (EIO),
// or 150 ms pass without output while nothing waits to be read, and at most 1 s; then it is
// closed. terminate() closes the master (the hang-up), waits up to 2 s for the session to empty,
// kills each of its remaining process groups, and waits up to 2 s more. Every time is on the
// injected clock. Use the object from the executor's thread, once started.

#include <memory>

#include "agent_core/workspace/terminals/PseudoTerminal.hpp"

namespace kestro {

class PosixPseudoTerminal final : public PseudoTerminal {
public:
  // How long the quiet-output rule and the clean-up wait.
  struct Timing {
    Duration quietOutput = std::chrono::milliseconds(150);
    Duration outputAfterExit = std::chrono::seconds(1);
    Duration outputPoll = std::chrono::milliseconds(50);
    Duration sweepPoll = std::chrono::milliseconds(100);
    Duration sweepWait = std::chrono::seconds(2);
  };

  struct Options {
    Executor executor;
    // Required.
    std::shared_ptr<Clock> clock{};
    Timing timing;
  };

  // Starts the launch's program; from any thread. Throws PseudoTerminalError with spawnStep and
  // the errno of the failed call (ENOENT for a missing program or folder, say).
  static std::shared_ptr<PosixPseudoTerminal> start(const PseudoTerminalLaunch &launch,
                                                    Options options);

  // A terminal dropped before terminate() kills what is left of its session.
  ~PosixPseudoTerminal() override;

  int pid() const override;
  Awaitable<std::optional<std::string>> nextOutput() override;
  bool write(std::string_view data) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  void terminate() override;
  Awaitable<void> terminated() override;
  Awaitable<int> exitCode() override;

  // How many input bytes are accepted and not yet written.
  std::size_t pendingInput() const;
  // The master's size as {cols, rows}; {0, 0} once it is closed.
  std::pair<std::uint16_t, std::uint16_t> size() const;

  struct State;
  explicit PosixPseudoTerminal(std::shared_ptr<State> state);

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro
