#include "connector_kit/system/SystemPermissionInspection.hpp"

#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"

namespace kestro {

namespace {

using Answer = std::optional<SystemPermissionNotice>;

// The inspector's answer; one that fails answers nothing. Cancellation passes through.
Awaitable<Answer> answerOf(SystemPermissionInspector inspector) {
  try {
    co_return co_await inspector();
  } catch (const boost::system::system_error &error) {
    rethrowIfCancelled(error);
  } catch (...) {
  }
  co_return std::nullopt;
}

} // namespace

Awaitable<Answer> inspectSystemPermission(SystemPermissionInspector inspector, Duration timeout,
                                          std::shared_ptr<Clock> clock) {
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::nullopt;
  }
  Answer answer;
  try {
    auto inspection = answerOf(std::move(inspector));
    std::optional<Answer> inTime = co_await withTimeout(*clock, std::move(inspection), timeout);
    answer = inTime.value_or(std::nullopt);
  } catch (...) {
    answer.reset(); // the caller was cancelled
  }
  co_return answer;
}

} // namespace kestro
