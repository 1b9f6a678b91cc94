/*
 * Checks the registry that ties tokens to task ids, and the random ids behind its tokens. A token
 * is issued unbound or for a task, can be bound later, and is forgotten once too many newer ones
 * exist. A resolve may wait for the binding; it ends by a bind, by the clock, by cancelling or by
 * the token being forgotten. The fixture joins a virtual clock, an io_context and counting tokens,
 * so each of these endings happens at a chosen moment without real waiting.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/TaskHandle.hpp"
#include "connector_kit/agent_tools/RandomId.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "support/VirtualClock.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

TEST(RandomIdTest, Base64URLWithoutPadding) {
  for (int i = 0; i < 50; ++i) {
    std::string token = RandomId::base64url(32);
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
  }
  EXPECT_EQ(RandomId::base64url(0), "");
  EXPECT_EQ(RandomId::base64url(16).size(), 22u);
  // The bits of fb ff bf split into the values 62, 63, 62, 63, the two places where this alphabet
  // differs from plain base64. With two bytes the last group is 1111 filled up with zeros: 60,
  // which is "8".
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(RandomId::base64url(bytes), "-_-_");
  EXPECT_EQ(RandomId::base64url(std::span(bytes).first(2)), "-_8");
  // Two equal results from 32 random bytes are too unlikely to matter.
  EXPECT_NE(RandomId::base64url(32), RandomId::base64url(32));
}

// Tokens "t0", "t1", ... in order.
TaskContextRegistry::TokenGenerator countingTokens() {
  // Shared, so that copies of the generator carry on one count instead of each starting at 0.
  auto next = std::make_shared<int>(0);
  return [next] { return "t" + std::to_string((*next)++); };
}

class TaskContextRegistryTest : public ::testing::Test {
protected:
  // Declared first because the clock is built on it, and so that it is destroyed after the clock
  // and registry.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<TaskContextRegistry> registry =
      TaskContextRegistry::create(clock, countingTokens());

  // Starts a resolve; the slot is filled once it returns.
  TaskHandle startResolve(const std::string &token, Duration wait,
                          std::optional<std::optional<std::string>> &slot) {
    // The slot is held by reference and must outlive the task. The outer optional says whether
    // resolve has returned, the inner one is its answer, so "still waiting" and "no task" stay
    // apart.
    auto handle =
        spawnTask(context.get_executor(), [this, token, wait, &slot]() -> Awaitable<void> {
          slot = co_await registry->resolve(token, wait);
        });
    // Takes the coroutine to its answer or its first wait, so callers can check the slot straight
    // away.
    runReady(context);
    return handle;
  }
};

TEST_F(TaskContextRegistryTest, IssueBindAndLookUp) {
  std::string token = registry->issue();
  EXPECT_EQ(token, "t0");
  EXPECT_EQ(registry->taskId(token), std::nullopt) << "issued tokens start unbound";
  EXPECT_TRUE(registry->bind(token, "claude:s1"));
  EXPECT_EQ(registry->taskId(token), "claude:s1");
  EXPECT_EQ(registry->token("claude:s1"), token);

  // issue(for:) reuses the task's token and remembers nothing new.
  EXPECT_EQ(registry->issue("claude:s1"), token);
  std::string other = registry->issue("codex:t");
  EXPECT_EQ(registry->issue("codex:t"), other);
  // One token for each task, although issue was called four times.
  EXPECT_EQ(registry->tokenCount(), 2u);

  // A task bound to a second token: the second is current, both resolve to the task.
  std::string second = registry->issue();
  EXPECT_TRUE(registry->bind(second, "claude:s1"));
  EXPECT_EQ(registry->token("claude:s1"), second);
  EXPECT_EQ(registry->taskId(token), "claude:s1");
  EXPECT_EQ(registry->taskId(second), "claude:s1");

  // A token bound again to another task leaves the first task's current token alone.
  EXPECT_TRUE(registry->bind(second, "pi:x"));
  EXPECT_EQ(registry->taskId(second), "pi:x");
  EXPECT_EQ(registry->token("claude:s1"), second);
}

TEST_F(TaskContextRegistryTest, RefusedBindingsChangeNothing) {
  std::string token = registry->issue();
  EXPECT_FALSE(registry->bind("never-issued", "claude:s1"));
  // An empty task id is refused even for a token that exists.
  EXPECT_FALSE(registry->bind(token, ""));
  EXPECT_EQ(registry->taskId(token), std::nullopt);
  EXPECT_EQ(registry->token("claude:s1"), std::nullopt);
  EXPECT_EQ(registry->tokenCount(), 1u);
}

TEST_F(TaskContextRegistryTest, GeneratorRepeatsAreSkipped) {
  // The first issue takes one answer and the second skips two repeats before "b". That uses up the
  // list; a further call would read past its end.
  std::vector<std::string> answers{"a", "a", "a", "b"};
  auto index = std::make_shared<std::size_t>(0);
  auto repeating =
      TaskContextRegistry::create(clock, [answers, index] { return answers[(*index)++]; });
  EXPECT_EQ(repeating->issue(), "a");
  EXPECT_EQ(repeating->issue(), "b");
}

TEST_F(TaskContextRegistryTest, OldestIssuedTokenIsForgottenBeyondTheLimit) {
  std::string first = registry->issue();
  ASSERT_TRUE(registry->bind(first, "claude:old"));
  // Second in age, so it is the next to go after `first`.
  std::string unbound = registry->issue();
  std::optional<std::optional<std::string>> waiting;
  startResolve(unbound, 5s, waiting);
  ASSERT_FALSE(waiting.has_value());

  // Binding and resolving do not make a token younger.
  for (std::size_t i = 2; i < TaskContextRegistry::maxTokens; ++i) {
    registry->issue();
  }
  EXPECT_EQ(registry->tokenCount(), TaskContextRegistry::maxTokens);
  registry->issue(); // the 1001st
  EXPECT_EQ(registry->tokenCount(), TaskContextRegistry::maxTokens);
  EXPECT_EQ(registry->taskId(first), std::nullopt);
  // The way back from the task is forgotten with the token, or it would lead to a token that no
  // longer resolves.
  EXPECT_EQ(registry->token("claude:old"), std::nullopt);
  EXPECT_FALSE(registry->bind(first, "claude:old"));

  registry->issue(); // forgets `unbound`, which has a waiter
  runReady(context);
  ASSERT_TRUE(waiting.has_value()) << "a waiter on a forgotten token is resumed at once";
  EXPECT_EQ(*waiting, std::nullopt);
  EXPECT_EQ(clock->sleeperCount(), 0u);

  std::optional<std::optional<std::string>> late;
  // Despite the 5 s wait this answers at once: a forgotten token can't be bound any more, so there
  // is nothing to wait for.
  startResolve(first, 5s, late);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, std::nullopt);
}

TEST_F(TaskContextRegistryTest, ForgettingAnOldTokenKeepsTheTasksNewerToken) {
  std::string old = registry->issue();
  ASSERT_TRUE(registry->bind(old, "claude:s"));
  std::string newer = registry->issue();
  ASSERT_TRUE(registry->bind(newer, "claude:s"));
  // With the two above this makes one token over the limit, so `old` alone is dropped.
  for (std::size_t i = 2; i <= TaskContextRegistry::maxTokens; ++i) {
    registry->issue();
  }
  EXPECT_EQ(registry->taskId(old), std::nullopt);
  // Dropping `old` must not clear the task's entry, which points to `newer` by now.
  EXPECT_EQ(registry->token("claude:s"), newer);
}

TEST_F(TaskContextRegistryTest, ResolveAnswersAtOnceUnlessItMustWait) {
  std::string bound = registry->issue();
  registry->bind(bound, "codex:t");
  std::string unbound = registry->issue();
  struct Case {
    std::string token;
    Duration wait;
    std::optional<std::string> expected;
  };
  // Only a known, unbound token with a positive wait has to wait. A negative wait acts like 0.
  for (const Case &c : {Case{"unknown", 5s, std::nullopt}, Case{"unknown", 0s, std::nullopt},
                        Case{bound, 0s, "codex:t"}, Case{bound, 5s, "codex:t"},
                        Case{unbound, 0s, std::nullopt}, Case{unbound, -1s, std::nullopt}}) {
    std::optional<std::optional<std::string>> result;
    startResolve(c.token, c.wait, result);
    ASSERT_TRUE(result.has_value()) << c.token << " answers without the clock moving";
    EXPECT_EQ(*result, c.expected) << c.token;
  }
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(TaskContextRegistryTest, UnboundTokenWaitsTheFullWaitThenGivesNothing) {
  std::string token = registry->issue();
  std::optional<std::optional<std::string>> result;
  startResolve(token, TaskContextRegistry::defaultResolveWait, result);
  // One millisecond short of the default wait of 5 s. The coroutine ends within advance itself, so
  // no runReady follows here as it does after a bind.
  clock->advance(4999ms);
  EXPECT_FALSE(result.has_value());
  clock->advance(1ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  // A binding after the wait ran out still works for later calls.
  EXPECT_TRUE(registry->bind(token, "claude:s"));
  std::optional<std::optional<std::string>> again;
  startResolve(token, 0s, again);
  // The inner optional is spelled out, so an unfilled slot and an empty answer both fail the
  // comparison.
  EXPECT_EQ(again, std::optional<std::optional<std::string>>("claude:s"));
}

TEST_F(TaskContextRegistryTest, BindingWakesEveryWaiterAndCancelsTheirTimers) {
  std::string token = registry->issue();
  // Sized before the tasks start, because they hold references to the elements and growth would
  // move these.
  std::vector<std::optional<std::optional<std::string>>> results(3);
  for (auto &slot : results) {
    startResolve(token, 5s, slot);
  }
  // Still inside the 5 s, so all three are waiting when the binding arrives.
  clock->advance(2s);
  EXPECT_EQ(clock->sleeperCount(), 3u);
  ASSERT_TRUE(registry->bind(token, "acp:agent:s1"));
  runReady(context);
  for (const auto &slot : results) {
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot, "acp:agent:s1");
  }
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the timers of resolved waiters are cancelled at once";
}

TEST_F(TaskContextRegistryTest, CancellingTheCallerGivesNothingAtOnce) {
  std::string token = registry->issue();
  std::optional<std::optional<std::string>> cancelled;
  std::optional<std::optional<std::string>> other;
  TaskHandle handle = startResolve(token, 5s, cancelled);
  startResolve(token, 5s, other);
  // Cancelling ends the wait with an empty answer instead of an exception, which is why the slot
  // gets filled and the task runs to its end.
  handle.cancel();
  runReady(context);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_TRUE(handle.isFinished());
  // The other waiter is untouched and still gets the binding.
  EXPECT_FALSE(other.has_value());
  registry->bind(token, "pi:s");
  runReady(context);
  EXPECT_EQ(other, std::optional<std::optional<std::string>>("pi:s"));
  // Neither the cancelled wait nor the answered one leaves a timer behind.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

} // namespace
} // namespace kestro
