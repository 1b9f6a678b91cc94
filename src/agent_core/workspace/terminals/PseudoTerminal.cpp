#include "agent_core/workspace/terminals/PseudoTerminal.hpp"

#include <utility>

namespace kestro {

PseudoTerminalError::PseudoTerminalError(std::string step, int code, std::string call)
    : Error(step + ": errno " + std::to_string(code)), step_(std::move(step)), code_(code),
      call_(std::move(call)) {}

void PseudoTerminalExit::resolve(int code) {
  std::vector<OneShot<int>> taken;
  {
    std::lock_guard lock(mutex_);
    if (code_) {
      return;
    }
    code_ = code;
    taken.swap(waiters_);
  }
  for (const auto &waiter : taken) {
    waiter.resume(code);
  }
}

std::optional<int> PseudoTerminalExit::current() const {
  std::lock_guard lock(mutex_);
  return code_;
}

Awaitable<int> PseudoTerminalExit::value() {
  OneShot<int> box;
  {
    std::lock_guard lock(mutex_);
    if (code_) {
      co_return *code_;
    }
    waiters_.push_back(box);
  }
  co_return co_await box.value();
}

} // namespace kestro
