#pragma once

// A bound on the commands that run at once: a command takes a slot before it runs and gives it
// back when it ends; beyond the limit, commands wait their turn in arrival order. Used on the main
// context only.

#include <cstddef>
#include <deque>

#include "async/Async.hpp"

namespace kestro {

class CommandSlots {
public:
  explicit CommandSlots(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Waits for a free slot. Throws operation_aborted when the waiter is cancelled before it got
  // one (it then holds none).
  Awaitable<void> acquire();
  // Hands the slot to the longest waiter, or frees it.
  void release();

  std::size_t limit() const { return limit_; }
  std::size_t running() const { return used_; }

private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::deque<OneShot<void>> waiters_;
};

// Gives a taken slot back when it goes away.
class CommandSlot {
public:
  explicit CommandSlot(CommandSlots &slots) : slots_(&slots) {}
  CommandSlot(const CommandSlot &) = delete;
  CommandSlot &operator=(const CommandSlot &) = delete;
  ~CommandSlot() { slots_->release(); }

private:
  CommandSlots *slots_;
};

} // namespace kestro
