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
// `value()` reacts to the cancellation of the waiting coroutine: the wait ends with
// operation_aborted, the waiter is let go (nothing of it stays behind to keep its context
// running) and the box stays open, so a later delivery is kept for a next `value()`. Callers
// that must deliver something of their own on cancellation pass `onCancel`, which runs first,
// on the canceller's thread (the waiter's executor for a TaskHandle); what it delivers wins.

#include <cstdint>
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
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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
  bool finished = false; // a delivery happened
  bool consumed = false; // and a waiter took it
  std::optional<OneShotOutcome<Stored>> pending;
  std::unique_ptr<OneShotWaiter<Stored>> waiter;
  std::uint64_t waiterSerial = 0;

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
        consumed = true;
      } else {
        pending = std::move(outcome);
        return true;
      }
    }
    taken->complete(std::move(outcome));
    return true;
  }

  // Ends the wait of waiter `serial` with operation_aborted, if it still waits.
  void abandonWait(std::uint64_t serial) {
    std::unique_ptr<OneShotWaiter<Stored>> taken;
    {
      std::lock_guard lock(mutex);
      if (!waiter || waiterSerial != serial) {
        return;
      }
      taken = std::move(waiter);
    }
    taken->complete({std::nullopt, std::make_exception_ptr(boost::system::system_error(
                                       boost::asio::error::operation_aborted, "OneShot"))});
  }

  template <typename Handler>
  static void install(const std::shared_ptr<OneShotState> &self, Handler handler,
                      std::function<void()> onCancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiterImpl =
        std::make_unique<OneShotWaiterImpl<Stored, Handler>>(std::move(handler), slot);
    std::optional<OneShotOutcome<Stored>> ready;
    {
      std::lock_guard lock(self->mutex);
      if (self->waiter || self->consumed) {
        ready = OneShotOutcome<Stored>{std::nullopt, std::make_exception_ptr(std::logic_error(
                                                         "OneShot::value() called twice"))};
      } else if (self->pending) {
        self->consumed = true;
        ready = std::move(self->pending);
        self->pending.reset();
      } else {
        const std::uint64_t serial = ++self->waiterSerial;
        // Assigned before the waiter is published, so no delivery can race the assignment.
        // The handler holds the state weakly: the slot belongs to the waiter's own coroutine.
        if (slot.is_connected()) {
          std::weak_ptr<OneShotState> weak = self;
          slot.assign(
              [weak, serial, onCancel = std::move(onCancel)](boost::asio::cancellation_type) {
                if (onCancel) {
                  onCancel();
                }
                if (auto state = weak.lock()) {
                  state->abandonWait(serial);
                }
              });
        }
        self->waiter = std::move(waiterImpl);
        return;
      }
    }
    waiterImpl->complete(std::move(*ready));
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

  // Waits for the result: returns the value or throws the delivered error. One waiter at a
  // time; once a waiter has taken the result, a further call fails with std::logic_error. A
  // cancelled waiter throws operation_aborted and leaves the box open.
  boost::asio::awaitable<T> value(std::function<void()> onCancel = {}) const {
    // The initiation is named: GCC 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await expression.
    auto initiation = [state = state_, onCancel = std::move(onCancel)](auto handler) mutable {
      detail::OneShotState<Stored>::install(state, std::move(handler), std::move(onCancel));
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
