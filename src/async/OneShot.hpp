#pragma once

// A one-shot result box: one coroutine waits for a result that any number of racers (a reply,
// a timer, a process exit, a cancellation) try to deliver from any thread. The first delivery
// wins; later ones are dropped and report false. The waiter is resumed on its own executor,
// never inside `resume`.
//
//   OneShot<int> box;                       // copies share the same box
//   spawnDetached(ex, timer(box));          // racer: box.resumeThrowing(TimeoutError{})
//   reply.onArrival([box](int v) mutable { box.resume(v); });
//   int value = co_await box.value();       // at most one waiter per box
//
// `value()` ignores the cancellation of the waiting coroutine; callers that must react to it
// pass `onCancel`, which runs on the waiter's executor when the waiter is cancelled and is
// expected to deliver something to the box.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro {

namespace detail {

// What a box holds once settled: a value or an error.
template <typename Stored> struct OneShotOutcome {
  std::optional<Stored> value;
  std::exception_ptr error;
};

// A suspended waiter, type-erased. Completing it posts the resumption to the waiter's
// executor; until then it keeps that executor's work count up, like any pending operation.
template <typename Stored> struct OneShotWaiter {
  virtual ~OneShotWaiter() = default;
  virtual void complete(OneShotOutcome<Stored> outcome) = 0;
};

template <typename Stored, typename Handler>
struct OneShotWaiterImpl final : OneShotWaiter<Stored> {
  using Executor = boost::asio::associated_executor_t<Handler>;

  OneShotWaiterImpl(Handler h, boost::asio::cancellation_slot s)
      : handler(std::move(h)), work(boost::asio::get_associated_executor(handler)),
        slot(std::move(s)) {}

  void complete(OneShotOutcome<Stored> outcome) override {
    auto executor = work.get_executor();
    boost::asio::post(executor, [h = std::move(handler), w = std::move(work), s = slot,
                                 o = std::move(outcome)]() mutable {
      s.clear();
      w.reset();
      std::move(h)(o.error, std::move(o.value));
    });
  }

  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  boost::asio::cancellation_slot slot;
};

template <typename Stored> struct OneShotState {
  std::mutex mutex;
  bool finished = false;
  std::optional<OneShotOutcome<Stored>> pending;
  std::unique_ptr<OneShotWaiter<Stored>> waiter;
  bool hasWaited = false;

  bool finish(OneShotOutcome<Stored> outcome) {
    std::unique_ptr<OneShotWaiter<Stored>> taken;
    {
      std::lock_guard lock(mutex);
      if (finished) {
        return false;
      }
      finished = true;
      if (waiter) {
        taken = std::move(waiter);
      } else {
        pending = std::move(outcome);
        return true;
      }
    }
    taken->complete(std::move(outcome));
    return true;
  }

  template <typename Handler> void install(Handler handler, std::function<void()> onCancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiterImpl =
        std::make_unique<OneShotWaiterImpl<Stored, Handler>>(std::move(handler), slot);
    std::optional<OneShotOutcome<Stored>> ready;
    {
      std::lock_guard lock(mutex);
      if (hasWaited) {
        ready = OneShotOutcome<Stored>{std::nullopt, std::make_exception_ptr(std::logic_error(
                                                         "OneShot::value() called twice"))};
      } else if (pending) {
        hasWaited = true;
        ready = std::move(pending);
        pending.reset();
      } else {
        hasWaited = true;
        waiter = std::move(waiterImpl);
      }
    }
    if (ready) {
      waiterImpl->complete(std::move(*ready));
      return;
    }
    // Runs on the waiter's executor; a delivery that already happened makes it a no-op,
    // and the slot is cleared before the waiter resumes.
    if (onCancel && slot.is_connected()) {
      slot.assign([onCancel = std::move(onCancel)](boost::asio::cancellation_type) { onCancel(); });
    }
  }
};

} // namespace detail

template <typename T> class OneShot {
public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  OneShot() : state_(std::make_shared<detail::OneShotState<Stored>>()) {}

  // Delivers a value; true when this was the first delivery.
  bool resume(Stored value) const requires(!std::is_void_v<T>) {
    return state_->finish({std::move(value), nullptr});
  }
  bool resume() const requires std::is_void_v<T> {
    return state_->finish({std::monostate{}, nullptr});
  }

  // Delivers a failure; true when this was the first delivery.
  bool resumeThrowing(std::exception_ptr error) const {
    return state_->finish({std::nullopt, std::move(error)});
  }
  template <typename E>
  requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) bool resumeThrowing(
      E &&error) const {
    return resumeThrowing(std::make_exception_ptr(std::forward<E>(error)));
  }

  // Copies of one box compare equal.
  bool operator==(const OneShot &) const = default;

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits for the result: returns the value or throws the delivered error. Called once.
  boost::asio::awaitable<T> value(std::function<void()> onCancel = {}) const {
    // The initiation is named: GCC 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await expression.
    auto initiation = [state = state_, onCancel = std::move(onCancel)](auto handler) mutable {
      state->install(std::move(handler), std::move(onCancel));
    };
    std::optional<Stored> result =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<> &,
                                             void(std::exception_ptr, std::optional<Stored>)>(
            std::move(initiation), boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) {
      co_return std::move(*result);
    }
  }

private:
  std::shared_ptr<detail::OneShotState<Stored>> state_;
};

// The name the connector code uses for the box.
template <typename T> using OneShotContinuation = OneShot<T>;

} // namespace kestro
