/*
 * Holds the non-template half of the async helpers: error logging for background coroutines, the
 * shared blocking pool, main-context tracking, cancellation tests and a drain loop. The logger and
 * both rethrow helpers rest on one test, a system_error carrying operation_aborted.
 * MainContextBinding maintains a thread-local pointer and a process-wide count, and
 * isOnMainContext answers from the two.
 */
#include "async/Async.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "util/PlatformLogger.hpp"

namespace kestro::detail {

namespace {
const PlatformLogger &asyncLog() {
  static const PlatformLogger log = PlatformLogger::agent("async");
  return log;
}

} // namespace

void logEscapedException(const std::string &label, std::exception_ptr error) {
  if (!error || isCancellation(error)) {
    return;
  }
  std::string description;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &failure) {
    description = failure.what();
  } catch (...) {
    description = "unknown exception";
  }
  // The label is the code's own; the description may quote paths, peers' answers or secrets.
  asyncLog().error(LogMessage() << "task " << logPublic(label.empty() ? "(unnamed)" : label)
                                << " ended with an error: " << logPrivate(description));
}

// hardware_concurrency() may return 0, so the pool gets at least four threads: 2 cores give 4, 16
// give 16.
void postBlocking(std::function<void()> job) {
  // Never destroyed: a job stuck in a hung system call must not hold up process exit.
  static auto *pool =
      new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  boost::asio::post(*pool, std::move(job));
}

} // namespace kestro::detail

namespace kestro {

namespace {
// The context the calling thread bound last, and how many bindings live on all threads.
thread_local boost::asio::io_context *boundOnThisThread = nullptr;
std::atomic<int> bindingCount{0};
} // namespace

MainContextBinding::MainContextBinding(boost::asio::io_context &context)
    : previous_(std::exchange(boundOnThisThread, &context)) {
  bindingCount.fetch_add(1);
}

MainContextBinding::~MainContextBinding() {
  // Bindings on one thread must end in reverse order of creation, or this would put back a context
  // whose binding has already gone.
  boundOnThisThread = previous_;
  bindingCount.fetch_sub(1);
}

bool isOnMainContext() {
  if (boundOnThisThread != nullptr) {
    return boundOnThisThread->get_executor().running_in_this_thread();
  }
  return bindingCount.load() == 0;
}

bool isCancellation(std::exception_ptr failure) {
  if (!failure) {
    return false;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &error) {
    return isCancellation(error);
  } catch (...) {
    return false;
  }
}

bool isCancellation(const std::exception &failure) {
  // The pointer form of the cast gives null for other exception types, where a reference cast
  // would throw.
  const auto *system = dynamic_cast<const boost::system::system_error *>(&failure);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

void rethrowIfCancelled(const std::exception &failure) {
  if (isCancellation(failure)) {
    // A bare throw keeps the handled exception's dynamic type; with none being handled it calls
    // std::terminate.
    throw;
  }
}

void rethrowIfCancelled(std::exception_ptr failure) {
  if (isCancellation(failure)) {
    std::rethrow_exception(failure);
  }
}

std::size_t runReady(boost::asio::io_context &context) {
  std::size_t total = 0;
  for (;;) {
    // poll() leaves a context that ran out of work stopped, and a stopped one runs nothing until
    // restarted. Rounds that run 3, 2 and 0 handlers return 5.
    context.restart();
    std::size_t ran = context.poll();
    if (ran == 0) {
      return total;
    }
    total += ran;
  }
}

} // namespace kestro
