/*
 * Implements the real clock as one stateless shared instance whose sleeps run on the awaiting
 * coroutine's executor, plus the check for a missing clock and the conversion from floating-point
 * seconds.
 */
#include "async/Clock.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

namespace {

class SystemClock final : public Clock {
public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  Awaitable<void> sleepUntil(SteadyTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

} // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Clock> Clock::required(std::shared_ptr<Clock> clock, const char *owner) {
  if (!clock) {
    throw std::invalid_argument(std::string(owner) + " needs a clock");
  }
  return clock;
}

Duration secondsDuration(double seconds) {
  constexpr double century = 100.0 * 365.25 * 24 * 3600;
  // Negated so that NaN, which fails the comparison, also gives zero.
  if (!(seconds > 0)) {
    return Duration::zero();
  }
  // Capping before the cast keeps infinity and huge values from overflowing the integer tick
  // count: 1e12 becomes 3155760000 seconds, which fits 64-bit nanoseconds.
  seconds = std::min(seconds, century);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

} // namespace kestro
