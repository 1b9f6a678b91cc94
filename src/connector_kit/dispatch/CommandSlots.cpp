#include "connector_kit/dispatch/CommandSlots.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

Awaitable<void> CommandSlots::acquire() {
  if (used_ < limit_ && waiters_.empty()) {
    ++used_;
    co_return;
  }
  OneShot<void> turn;
  waiters_.push_back(turn);
  // A cancelled waiter stays in the line; `release` skips its settled box.
  auto onCancel = [turn] {
    turn.resumeThrowing(boost::system::system_error(boost::asio::error::operation_aborted));
  };
  co_await turn.value(std::move(onCancel));
}

void CommandSlots::release() {
  while (!waiters_.empty()) {
    OneShot<void> next = waiters_.front();
    waiters_.pop_front();
    if (next.resume()) {
      return;
    }
  }
  if (used_ > 0) {
    --used_;
  }
}

} // namespace kestro
