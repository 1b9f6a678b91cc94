#include "connector_kit/system/SystemPermissionInspection.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

namespace {

using Answer = std::optional<SystemPermissionNotice>;

Awaitable<void> runInspector(SystemPermissionInspector inspector, OneShot<Answer> box) {
  Answer answer;
  try {
    answer = co_await inspector();
  } catch (const boost::system::system_error &error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      co_return; // asked to stop: no answer
    }
  } catch (...) {
  }
  box.resume(std::move(answer));
}

Awaitable<void> runTimer(std::shared_ptr<Clock> clock, Duration timeout, OneShot<Answer> box) {
  co_await clock->sleepFor(timeout); // a cancelled sleep throws and delivers nothing
  box.resume(std::nullopt);
}

} // namespace

Awaitable<Answer> inspectSystemPermission(SystemPermissionInspector inspector, Duration timeout,
                                          std::shared_ptr<Clock> clock) {
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::nullopt;
  }
  const Executor executor = co_await boost::asio::this_coro::executor;
  OneShot<Answer> box;
  TaskHandle inspection =
      spawnTask(executor, runInspector(std::move(inspector), box), "system permission inspection");
  TaskHandle timer =
      spawnTask(executor, runTimer(std::move(clock), timeout, box), "system permission time-out");
  std::function<void()> onCancel = [inspection, timer, box] {
    inspection.cancel();
    timer.cancel();
    box.resume(std::nullopt);
  };
  Answer answer;
  try {
    answer = co_await box.value(std::move(onCancel));
  } catch (...) {
    answer.reset();
  }
  inspection.cancel();
  timer.cancel();
  co_return answer;
}

Awaitable<Answer> inspectSystemPermission(SystemPermissionInspector inspector,
                                          double timeoutSeconds, std::shared_ptr<Clock> clock) {
  return inspectSystemPermission(std::move(inspector), secondsDuration(timeoutSeconds),
                                 std::move(clock));
}

} // namespace kestro
