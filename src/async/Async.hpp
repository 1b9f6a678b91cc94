#pragma once

// The async conventions every component follows.
//
// - Async functions are `boost::asio::awaitable<T>` (alias `Awaitable<T>`); "may fail" means
//   they may throw.
// - The process has one main `io_context`, run by one thread. Serialised objects live on it:
//   their coroutines run one at a time, and each `co_await` is a point where other work may
//   run in between, so state is re-checked after it. No iterator or reference is held across
//   a `co_await`.
// - A serialised object is held by `shared_ptr` and owns its coroutines in a `TaskScope`
//   (TaskScope.hpp) that its `shutdown()` cancels and joins. A coroutine holds
//   `shared_from_this()` or a weak pointer, never a bare `this`: static member coroutines take
//   `self` by value, and member coroutines copy what they need before their first `co_await`.
// - Waits are cancellable by default. Cancellation is Asio's: cancelling a coroutine aborts
//   the operation it is waiting on with `operation_aborted`, and every later `co_await` in it
//   throws `operation_aborted` too. `OneShot::value()`, `runBlocking`, clock sleeps and joins
//   all end on cancellation; a wait that must outlast its caller's cancellation says so.
// - A time-out is `withTimeout(clock, awaitable, duration)` (Timeout.hpp), never a hand-written
//   race of a box against a timer. Every timer goes through the injected `Clock` (Clock.hpp),
//   so any behaviour with a time in it runs in virtual time in tests.
// - Blocking work goes to `co_await runBlocking(fn)`, which runs `fn` on the shared pool and
//   resumes the caller on its own executor.
// - Background coroutines are started in a `TaskScope` of the object whose lifetime they serve,
//   with `spawnTask` (TaskHandle.hpp) when they must be cancelled or joined one by one; the
//   owner's end cancels (and, where it can wait, joins) the scope. `spawnDetached` (escaped
//   exceptions are logged, not fatal) is left to a program's composition root starting and
//   stopping itself, and to tests.
// - Other threads (pool, watchdogs) touch only `OneShot`, `AsyncQueue`, atomics and small
//   locked state, and post results back to the main context. `Observable::set` runs on the
//   main context (checked in debug builds against `isOnMainContext()`).
//
// Compiler traps (GCC 12):
// - Never call a capturing lambda coroutine as a temporary
//   (`co_spawn(ex, [x]() -> Awaitable<void> {...}(), ...)` dangles); pass the lambda itself to
//   `spawnDetached`/`spawnTask`, or use a free function taking its inputs by value.
// - A lambda, aggregate or class temporary created inside an expression that holds `co_await`
//   is destroyed twice: `co_await box.value([box] {...})`, `co_await runBlocking([path] {...})`,
//   `co_await f(Options{})`, `co_await connect(url, Headers{...})`, `co_await probe().run()`.
//   Name it in a statement of its own first (`auto job = [path] {...};
//   co_await runBlocking(std::move(job));`, `Options options; co_await f(options);`). Captures
//   by reference only and plain scalars are harmless.
// - The same compiler mishandles `co_await` inside braced initialisers (await into a local
//   first) and rejects braced lists inside a `co_await` expression (build the argument
//   beforehand).
// - It also corrupts the coroutine frame for a `co_await` used directly as a condition
//   (`if (co_await ok())`, `while (!co_await more())`): await into a local, then test it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/OneShot.hpp"

namespace kestro {

using Executor = boost::asio::any_io_executor;
template <typename T = void> using Awaitable = boost::asio::awaitable<T>;

namespace detail {
// Logs an exception that escaped a background coroutine (cancellation is not logged).
void logEscapedException(const std::string &label, std::exception_ptr error);
// Hands a job to the shared blocking pool.
void postBlocking(std::function<void()> job);

template <typename T, typename Stored>
Awaitable<void> storeResult(Awaitable<T> task, std::optional<Stored> *out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}
} // namespace detail

// Starts a coroutine on `executor` and forgets it. An exception that escapes it is logged
// with `label` instead of ending the process.
inline void spawnDetached(const Executor &executor, Awaitable<void> task, std::string label = {}) {
  boost::asio::co_spawn(executor, std::move(task),
                        [label = std::move(label)](std::exception_ptr e) {
                          if (e) {
                            detail::logEscapedException(label, e);
                          }
                        });
}

// The same for a function object returning `Awaitable<void>`, kept alive while it runs (the
// safe way to start a capturing lambda coroutine).
template <typename F>
requires std::is_invocable_v<F &> && std::is_same_v<std::invoke_result_t<F &>, Awaitable<void>>
void spawnDetached(const Executor &executor, F function, std::string label = {}) {
  boost::asio::co_spawn(executor, std::move(function),
                        [label = std::move(label)](std::exception_ptr e) {
                          if (e) {
                            detail::logEscapedException(label, e);
                          }
                        });
}

// True for the operation_aborted a cancelled wait ends with; false for an empty pointer and
// for every other failure.
bool isCancellation(std::exception_ptr failure);
bool isCancellation(const std::exception &failure);

// Lets a cancellation through a handler of failures: rethrows the exception being handled when
// `failure`, the one its catch clause caught, is a cancellation. Call it only inside that clause.
void rethrowIfCancelled(const std::exception &failure);
// Rethrows `failure` when it is a cancellation; an empty pointer or any other failure returns.
void rethrowIfCancelled(std::exception_ptr failure);

// True when the calling coroutine has been asked to cancel. Under Asio's default
// (`throw_if_cancelled`), awaiting anything after a cancellation throws operation_aborted, this
// included, so it answers true only where that default was turned off; code that must not
// throw reads `co_await boost::asio::this_coro::cancellation_state` directly instead.
inline Awaitable<bool> isCancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs blocking `function` on the shared thread pool and returns its result (or throws its
// exception) on the caller's executor. A cancelled caller returns at once with
// operation_aborted; the blocking work cannot be interrupted, so it still runs to its end on
// the pool and its result is dropped (`function` must not refer to the caller's frame).
template <typename F> auto runBlocking(F function) -> Awaitable<std::invoke_result_t<F &>> {
  using R = std::invoke_result_t<F &>;
  OneShot<R> box;
  auto shared = std::make_shared<F>(std::move(function));
  detail::postBlocking([box, shared] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared)();
        box.resume();
      } else {
        box.resume((*shared)());
      }
    } catch (...) {
      box.resumeThrowing(std::current_exception());
    }
  });
  co_return co_await box.value();
}

// Names the calling thread's main context while it lives (runMain binds the context it runs), so
// that debug checks can tell work done off a main thread. Each thread has its own: a worker thread
// running `runMain` on a context of its own changes nothing for the others. Bindings nest; one is
// made and destroyed on the same thread.
class MainContextBinding {
public:
  explicit MainContextBinding(boost::asio::io_context &context);
  ~MainContextBinding();
  MainContextBinding(const MainContextBinding &) = delete;
  MainContextBinding &operator=(const MainContextBinding &) = delete;

private:
  boost::asio::io_context *previous_;
};

// True when the calling thread is running the main context it bound; on a thread that bound none,
// true only while no thread has one bound.
bool isOnMainContext();

// Runs every handler of `context` that is ready, including those they make ready in turn,
// without waiting for anything; returns how many ran. For tests and virtual time.
std::size_t runReady(boost::asio::io_context &context);

// Runs `task` on `context` until it ends and returns its result (or rethrows its exception);
// for entry points and tests. Fails if the context runs out of work before the task ends.
template <typename T> T runMain(boost::asio::io_context &context, Awaitable<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(context, detail::storeResult(std::move(task), &result),
                        [&](std::exception_ptr e) {
                          failure = e;
                          done = true;
                        });
  MainContextBinding binding(context);
  context.restart();
  while (!done) {
    if (context.run_one() == 0) {
      throw std::logic_error("runMain: the context ran out of work before the task ended");
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

} // namespace kestro
