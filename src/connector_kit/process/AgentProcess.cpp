/*
 * Races a program's own exit against a timer that terminates it after the grace period. The caller
 * still waits for the real exit after a termination, so the result is how the program ended.
 */
#include "connector_kit/process/AgentProcess.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "async/TaskHandle.hpp"

namespace kestro {

Awaitable<AgentProcessExit> waitForExitAfterOutput(std::shared_ptr<AgentProcess> process,
                                                   std::shared_ptr<Clock> clock, Duration grace) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto ending = [clock, process, grace]() -> Awaitable<void> {
    co_await clock->sleepFor(grace);
    process->terminate();
  };
  TaskHandle deadline = spawnTask(executor, std::move(ending), "agent output ended");
  std::exception_ptr failure;
  std::optional<AgentProcessExit> exit;
  try {
    exit = co_await process->waitForExit();
  } catch (...) {
    // Kept instead of thrown at once, so that the deadline is cancelled on both ways out.
    failure = std::current_exception();
  }
  deadline.cancel();
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return *exit;
}

} // namespace kestro
