#pragma once

// A scripted pseudo-terminal for tests of the code that drives terminals, in virtual time: the
// test emits output, ends it and resolves the exit; the fake records input, sizes and
// terminations. Input follows the real cap on pending bytes only as far as `acceptInput` says.
// Use from the context's thread.

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/workspace/terminals/PseudoTerminal.hpp"

namespace kestro::testing {

class FakePseudoTerminal : public PseudoTerminal {
public:
  explicit FakePseudoTerminal(int pid = 4242) : pid_(pid) {}

  // Test side.
  void emit(std::string chunk) {
    if (!outputEnded_) {
      chunks_.push_back(std::move(chunk));
      wake();
    }
  }
  void endOutput() {
    outputEnded_ = true;
    wake();
  }
  void exit(int code) { exit_.resolve(code); }
  // Lets terminated() return after terminate(); with `holdTermination`, only now.
  void finishTermination() { swept_.resolve(0); }

  bool acceptInput = true;      // false: write() refuses, as a full input queue would
  bool holdTermination = false; // terminate() leaves terminated() waiting for finishTermination()
  std::vector<std::string> input;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  int terminateCalls = 0;

  // The terminal side.
  int pid() const override { return pid_; }

  Awaitable<std::optional<std::string>> nextOutput() override {
    while (chunks_.empty() && !outputEnded_) {
      OneShot<void> wakeUp;
      waiter_ = wakeUp;
      co_await wakeUp.value(); // a cancelled reader loses nothing: chunks stay queued
    }
    if (chunks_.empty()) {
      co_return std::nullopt;
    }
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return chunk;
  }

  bool write(std::string_view data) override {
    if (terminateCalls > 0 || outputEnded_) {
      return true; // dropped, as after the real terminal closed
    }
    if (!acceptInput) {
      return false;
    }
    input.emplace_back(data);
    return true;
  }

  void resize(std::uint16_t cols, std::uint16_t rows) override { sizes.emplace_back(cols, rows); }

  void terminate() override {
    if (++terminateCalls > 1) {
      return;
    }
    endOutput();
    if (!holdTermination) {
      finishTermination();
    }
  }

  Awaitable<void> terminated() override { co_await swept_.value(); }

  Awaitable<int> exitCode() override { co_return co_await exit_.value(); }

private:
  void wake() {
    if (waiter_) {
      OneShot<void> waiter = *waiter_;
      waiter_.reset();
      waiter.resume();
    }
  }

  int pid_;
  std::deque<std::string> chunks_;
  bool outputEnded_ = false;
  std::optional<OneShot<void>> waiter_;
  PseudoTerminalExit exit_;
  PseudoTerminalExit swept_;
};

// A factory handing out fakes (or failing with `failure`), keeping every launch and terminal.
struct FakePseudoTerminalFactory {
  std::vector<PseudoTerminalLaunch> launches;
  std::vector<std::shared_ptr<FakePseudoTerminal>> started;
  std::exception_ptr failure;
  int nextPid = 4242;

  PseudoTerminalFactory factory() {
    return [this](const PseudoTerminalLaunch &launch) -> std::shared_ptr<PseudoTerminal> {
      launches.push_back(launch);
      if (failure) {
        std::rethrow_exception(failure);
      }
      auto terminal = std::make_shared<FakePseudoTerminal>(nextPid++);
      started.push_back(terminal);
      return terminal;
    };
  }
};

} // namespace kestro::testing
