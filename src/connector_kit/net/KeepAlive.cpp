#include "connector_kit/net/KeepAlive.hpp"

#include <exception>
#include <utility>

namespace kestro {

Awaitable<void> keepAlive(std::shared_ptr<Clock> clock, KeepAlive plan,
                          std::function<Awaitable<void>()> ping) {
  Duration wait = plan.firstPing.value_or(plan.interval);
  for (;;) {
    co_await clock->sleepFor(wait);
    wait = plan.interval;
    try {
      co_await ping();
    } catch (...) {
      rethrowIfCancelled(std::current_exception());
      if (plan.onFailure == KeepAlive::OnFailure::end) {
        co_return;
      }
    }
    if (plan.afterPing) {
      plan.afterPing();
    }
  }
}

} // namespace kestro
