#pragma once

// An io_context run by a thread of its own, for tests whose main thread plays a blocking client
// (raw sockets, programs such as curl) against a server that lives on the context.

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

// Waits (polling) until `condition` holds; false when it did not within `bound`.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace kestro::testing
