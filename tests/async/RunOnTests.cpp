#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/RunOn.hpp"

namespace kestro {
namespace {

Awaitable<int> answer(int value) { co_return value; }

Awaitable<int> refuse() {
  throw std::runtime_error("refused");
  co_return 0;
}

TEST(RunOnTest, GivesBackTheResultOrTheFailureOfTheTaskOnTheOtherExecutor) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context);
  std::optional<int> value;
  std::string failure;
  auto caller = [&]() -> Awaitable<void> {
    value = co_await runOn(strand, answer(7));
    try {
      co_await runOn(strand, refuse());
    } catch (const std::runtime_error &error) {
      failure = error.what();
    }
  };
  boost::asio::co_spawn(context, std::move(caller), boost::asio::detached);
  context.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure, "refused");
}

Awaitable<int> answerAfterHops(int hops, bool *ended) {
  for (int i = 0; i < hops; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  *ended = true;
  co_return hops;
}

// The caller is cancelled while the task runs on the strand or is just ending there: depending on
// which comes first the caller gets the task's value or operation_aborted, the task always ends,
// and a stop request that reaches the strand after the task ended finds its signal alive (a
// freed one is what AddressSanitizer reports of a plain co_spawn onto the strand here).
TEST(RunOnTest, ACallerCancelledAsTheTaskEndsGetsItsValueOrAnAbortAndNothingIsUsedAfterFree) {
  for (int hops : {0, 1, 2, 3}) {
    SCOPED_TRACE(hops);
    boost::asio::io_context context;
    auto strand = boost::asio::make_strand(context);
    boost::asio::cancellation_signal cancel;
    bool waiting = false;
    std::optional<int> value;
    bool aborted = false;
    bool taskEnded = false;
    auto caller = [&]() -> Awaitable<void> {
      waiting = true;
      try {
        value = co_await runOn(strand, answerAfterHops(hops, &taskEnded));
      } catch (const boost::system::system_error &error) {
        aborted = error.code() == boost::asio::error::operation_aborted;
      }
    };
    boost::asio::co_spawn(
        context, std::move(caller),
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    while (!waiting) {
      context.run_one();
    }
    cancel.emit(boost::asio::cancellation_type::terminal);
    context.run();
    EXPECT_TRUE(taskEnded);
    EXPECT_NE(value.has_value(), aborted);
    if (value) {
      EXPECT_EQ(*value, hops);
    }
  }
}

} // namespace
} // namespace kestro
