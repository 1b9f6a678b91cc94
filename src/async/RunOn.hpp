#pragma once

// Runs a coroutine on another executor (a strand, say) and hands its result back:
//
//   Message message = co_await runOn(session->strand(), Session::receive(session));
//
// A cancelled caller returns at once with operation_aborted, and the task is asked to stop on its
// own executor; it ends there on its own time, so it must hold what it uses (never the caller's
// frame), and its result is dropped.
//
// Use this instead of `co_await co_spawn(other, task, use_awaitable)`: with Asio 1.81 a caller
// cancelled while the task is finishing on the other executor makes co_spawn signal a
// cancellation object that is already freed. Here the task's cancellation signal lives as long
// as anything may still emit on it.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "async/Async.hpp"

namespace kestro {

template <typename T> Awaitable<T> runOn(Executor executor, Awaitable<T> task) {
  struct Stop {
    boost::asio::cancellation_signal signal;
  };
  auto stop = std::make_shared<Stop>();
  OneShot<T> box;
  if constexpr (std::is_void_v<T>) {
    auto done = [box, stop](std::exception_ptr error) {
      if (error) {
        box.resumeThrowing(error);
      } else {
        box.resume();
      }
    };
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(stop->signal.slot(), std::move(done)));
  } else {
    auto done = [box, stop](std::exception_ptr error, T value) {
      if (error) {
        box.resumeThrowing(error);
      } else {
        box.resume(std::move(value));
      }
    };
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(stop->signal.slot(), std::move(done)));
  }
  // Emitted on the task's own executor, never while it runs there.
  std::function<void()> onCancel = [stop, executor] {
    boost::asio::post(executor,
                      [stop] { stop->signal.emit(boost::asio::cancellation_type::terminal); });
  };
  co_return co_await box.value(std::move(onCancel));
}

} // namespace kestro
