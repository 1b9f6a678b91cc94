#pragma once

// A gate that test doubles wait at until the test opens it, so that a test can hold an operation
// in the middle and look at everything else meanwhile. Waiting counts arrivals; a cancelled
// waiter leaves with operation_aborted. Used on the test's io_context thread.

#include <cstddef>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"

namespace kestro::testing {

class TestGate {
public:
  Awaitable<void> wait() {
    ++arrivals_;
    if (open_) {
      co_return;
    }
    OneShot<void> box;
    waiters_.push_back(box);
    auto onCancel = [box] {
      box.resumeThrowing(boost::system::system_error(boost::asio::error::operation_aborted));
    };
    co_await box.value(std::move(onCancel));
  }

  // Lets every waiter through, and every later arrival at once.
  void open() {
    open_ = true;
    for (auto &waiter : waiters_) {
      waiter.resume();
    }
    waiters_.clear();
  }

  // Lets the waiters so far through; later arrivals wait again.
  void release() {
    for (auto &waiter : waiters_) {
      waiter.resume();
    }
    waiters_.clear();
  }

  std::size_t arrivals() const { return arrivals_; }
  std::size_t waiting() const { return waiters_.size(); }

private:
  bool open_ = false;
  std::size_t arrivals_ = 0;
  std::vector<OneShot<void>> waiters_;
};

} // namespace kestro::testing
