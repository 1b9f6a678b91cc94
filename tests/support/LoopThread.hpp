#pragma once

// An io_context run by a thread of its own, for tests whose main thread plays a blocking client
// (raw sockets, programs such as curl) against a server that lives on the context.

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kestro::testing {

class LoopThread {
public:
  LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() { finish(); }
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  boost::asio::io_context &context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `function` on the loop's thread and returns its result (or rethrows its exception).
  template <typename F> auto run(F function) -> std::invoke_result_t<F &> {
    std::packaged_task<std::invoke_result_t<F &>()> task(std::move(function));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Stops the loop and joins its thread.
  void finish() {
    if (!thread_.joinable()) {
      return;
    }
    guard_.reset();
    io_.stop();
    thread_.join();
  }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits (polling) until `condition` holds; false when it did not within `bound`. The pause
// between checks grows from 1 ms to 64 ms and is never shorter than the last check took, so a
// condition that runs a program (`kestro status`, the phone simulator) takes at most half a core
// from the processes it waits for, which matters on a machine with two.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  std::chrono::microseconds pause{1000};
  for (;;) {
    const auto checked = Clock::now();
    if (condition()) {
      return true;
    }
    const auto now = Clock::now();
    if (now > deadline) {
      return false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - checked);
    std::this_thread::sleep_for(std::max(pause, took));
    pause = std::min(pause * 2, std::chrono::microseconds{64000});
  }
}

} // namespace kestro::testing
