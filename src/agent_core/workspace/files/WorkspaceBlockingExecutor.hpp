#pragma once

// Runs the workspace's blocking work (file calls, streamed reads, terminal starts) on threads of
// its own, at most `maxInFlight` pieces at once, and answers the caller within `timeout`. A full
// executor refuses at once (`timeout` "busy"); a caller that times out or is cancelled is
// answered at once while its work keeps its slot until it really returns, so a hung system call
// cannot make the executor take on more than its bound. The late result is dropped.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/Timeout.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

class WorkspaceBlockingExecutor : public std::enable_shared_from_this<WorkspaceBlockingExecutor> {
public:
  static constexpr std::chrono::seconds defaultTimeout{20};
  static constexpr int defaultMaxInFlight = 8;

  explicit WorkspaceBlockingExecutor(std::shared_ptr<Clock> clock,
                                     Duration timeout = defaultTimeout,
                                     int maxInFlight = defaultMaxInFlight);

  // Runs `work` (a blocking function, moved to another thread) and returns its value or
  // rethrows its failure. Fails with WorkspaceFailure `timeout` "busy" when `maxInFlight` pieces
  // are running, `timeout` without detail after the time-out, and operation_aborted when the
  // caller is (or was already) cancelled; in the last case nothing is started.
  template <typename F> auto run(F work) -> Awaitable<std::invoke_result_t<F &>> {
    using R = std::invoke_result_t<F &>;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (!tryReserve()) {
      throw WorkspaceFailure(WorkspaceFailure::Code::timeout, "busy");
    }
    OneShot<R> box;
    auto shared = std::make_shared<F>(std::move(work));
    auto counter = running_;
    auto job = [box, shared, counter]() mutable {
      std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          (*shared)();
          value.emplace(0);
        } else {
          value.emplace((*shared)());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      shared.reset();
      counter->fetch_sub(1);
      if (failure) {
        box.resumeThrowing(failure);
      } else if constexpr (std::is_void_v<R>) {
        box.resume();
      } else {
        box.resume(std::move(*value));
      }
    };
    post(std::move(job));
    if constexpr (std::is_void_v<R>) {
      const bool done = co_await withTimeout(*clock_, box.value(), timeout_);
      if (!done) {
        throw WorkspaceFailure(WorkspaceFailure::Code::timeout);
      }
    } else {
      auto result = co_await withTimeout(*clock_, box.value(), timeout_);
      if (!result) {
        throw WorkspaceFailure(WorkspaceFailure::Code::timeout);
      }
      co_return std::move(*result);
    }
  }

  // Pieces of work started and not yet returned.
  int running() const { return running_->load(); }
  int maxInFlight() const { return maxInFlight_; }
  Duration timeout() const { return timeout_; }

private:
  bool tryReserve();
  // Hands a job to the workspace's own worker threads.
  static void post(std::function<void()> job);

  std::shared_ptr<Clock> clock_;
  Duration timeout_;
  int maxInFlight_;
  std::mutex mutex_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace kestro
