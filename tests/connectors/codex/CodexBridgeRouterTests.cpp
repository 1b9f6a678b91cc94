// The bridge router's decisions, message by message: ids rewritten and restored, answers routed
// to the side that asked, approvals shared and closed on the other side, the table limits and
// the replay an attaching agent gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/codex/CodexBridgeRouter.hpp"

namespace kestro::codex {
namespace {

using Router = CodexBridgeRouter;
using Delivery = Router::Delivery;
using RouterFailureKind = Router::Failure::Kind;

JSONValue request(JSONValue id, std::string_view method, JSONValue params = JSONValue::object({})) {
  return JSONValue::object({{"id", std::move(id)}, {"method", method}, {"params", params}});
}
JSONValue notification(std::string_view method, JSONValue params = JSONValue::object({})) {
  return JSONValue::object({{"method", method}, {"params", params}});
}
JSONValue answer(JSONValue id, JSONValue result = JSONValue::object({})) {
  return JSONValue::object({{"id", std::move(id)}, {"result", std::move(result)}});
}
JSONValue resolved(JSONValue id, std::string_view thread) {
  return notification("serverRequest/resolved",
                      JSONValue::object({{"requestId", std::move(id)}, {"threadId", thread}}));
}

RouterFailureKind refusal(Router &router, const JSONValue &message, const std::string &session) {
  try {
    router.agent(message, session);
  } catch (const Router::Failure &failure) {
    return failure.kind();
  }
  throw std::runtime_error("the router took the message");
}

// A router whose desktop app has initialised, with an agent attached as "s1".
Router readyRouter() {
  Router router;
  router.desktop(request(5, "initialize"));
  router.upstream(answer("kestro-1", JSONValue::object({{"userAgent", "desktop"}})));
  router.attach("s1");
  return router;
}

TEST(CodexBridgeRouter, RewritesRequestIdsAndRoutesAnswersBackToTheAskingSide) {
  Router router;
  EXPECT_EQ(refusal(router, request(1, "thread/start"), "s1"), RouterFailureKind::notReady);
  router.attach("s1");
  EXPECT_EQ(refusal(router, request(1, "thread/start"), "s1"), RouterFailureKind::notReady);

  EXPECT_EQ(router.desktop(request(5, "initialize")),
            std::vector{Delivery::upstream(request("kestro-1", "initialize"))});
  // An error answer stores nothing; the desktop still gets it under its own id.
  router.desktop(request(6, "initialize"));
  auto failed = JSONValue::object({{"id", "kestro-2"}, {"error", JSONValue::object({})}});
  EXPECT_EQ(router.upstream(failed), std::vector{Delivery::desktop(JSONValue::object(
                                         {{"id", 6}, {"error", JSONValue::object({})}}))});
  EXPECT_FALSE(router.initializeResult());
  auto result = JSONValue::object({{"userAgent", "desktop"}});
  EXPECT_EQ(router.upstream(answer("kestro-1", result)),
            std::vector{Delivery::desktop(answer(5, result))});
  EXPECT_EQ(router.initializeResult(), result);

  // The agent's id 1 and the desktop's id 1 meet upstream as different ids.
  EXPECT_EQ(router.agent(request(1, "thread/start"), "s1"),
            std::vector{Delivery::upstream(request("kestro-3", "thread/start"))});
  EXPECT_EQ(router.desktop(request(1, "thread/list")),
            std::vector{Delivery::upstream(request("kestro-4", "thread/list"))});
  EXPECT_EQ(router.upstream(answer("kestro-4")), std::vector{Delivery::desktop(answer(1))});
  EXPECT_EQ(router.upstream(answer("kestro-3")), std::vector{Delivery::agent("s1", answer(1))});
  // Already answered: nothing.
  EXPECT_TRUE(router.upstream(answer("kestro-3")).empty());
  // The integer 3 is not the string id.
  router.desktop(request(9, "thread/list"));
  EXPECT_TRUE(router.upstream(answer(5)).empty());
  EXPECT_EQ(router.outboundCount(), 1u);
}

TEST(CodexBridgeRouter, RefusesWhatAnAgentMayNotSend) {
  Router router = readyRouter();
  struct Case {
    JSONValue message;
    std::string session;
    RouterFailureKind expected;
  };
  const std::vector<Case> cases = {
      {request(1, "thread/start"), "other", RouterFailureKind::staleSession},
      {request(1, "initialize"), "s1", RouterFailureKind::forbiddenMethod},
      {notification("initialized"), "s1", RouterFailureKind::forbiddenMethod},
      {notification("turn/start"), "s1", RouterFailureKind::forbiddenMethod},
      {request(1, "config/read"), "s1", RouterFailureKind::forbiddenMethod},
      {answer(0), "s1", RouterFailureKind::unknownApproval},
      {JSONValue::object({{"result", 1}}), "s1", RouterFailureKind::unknownApproval},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(refusal(router, entry.message, entry.session), entry.expected) << entry.message;
  }
  EXPECT_EQ(router.outboundCount(), 0u);
  router.detach();
  EXPECT_EQ(refusal(router, request(1, "thread/start"), "s1"), RouterFailureKind::staleSession);
}

TEST(CodexBridgeRouter, SharesApprovalsAndClosesThemOnTheSideThatDidNotAnswer) {
  Router router = readyRouter();
  auto params = JSONValue::object({{"threadId", "t"}, {"turnId", "u"}});
  auto approval = request(0, "item/fileChange/requestApproval", params);
  EXPECT_EQ(router.upstream(approval),
            (std::vector{Delivery::desktop(approval), Delivery::agent("s1", approval)}));
  auto other = request(1, "item/tool/call", params);
  EXPECT_EQ(router.upstream(other), std::vector{Delivery::desktop(other)});
  auto question = request(2, "item/tool/requestUserInput", params);
  router.upstream(question);

  // The agent answers first: the desktop's prompt is closed and its late answer goes nowhere.
  auto accept = answer(0, JSONValue::object({{"decision", "accept"}}));
  EXPECT_EQ(router.agent(accept, "s1"),
            (std::vector{Delivery::upstream(accept), Delivery::desktop(resolved(0, "t"))}));
  EXPECT_TRUE(router.desktop(accept).empty());
  // The agent may not answer a request it was never shown.
  EXPECT_EQ(refusal(router, answer(1), "s1"), RouterFailureKind::unknownApproval);

  // The desktop answers first: the agent is told, and its late answer is refused.
  EXPECT_EQ(router.desktop(answer(2)),
            (std::vector{Delivery::upstream(answer(2)), Delivery::agent("s1", resolved(2, "t"))}));
  EXPECT_EQ(refusal(router, answer(2), "s1"), RouterFailureKind::unknownApproval);

  // Without an agent the request and the desktop's answer reach no agent.
  router.detach();
  auto command = request(3, "item/commandExecution/requestApproval", JSONValue::object({}));
  EXPECT_EQ(router.upstream(command), std::vector{Delivery::desktop(command)});
  EXPECT_EQ(router.desktop(answer(3)), std::vector{Delivery::upstream(answer(3))});
}

TEST(CodexBridgeRouter, ForgetsServerRequestsWhenResolvedOrTheirTurnCompletes) {
  Router router = readyRouter();
  auto in = [](std::string_view thread, std::optional<std::string_view> turn) {
    auto params = turn ? JSONValue::object({{"threadId", thread}, {"turnId", *turn}})
                       : JSONValue::object({{"threadId", thread}});
    return params;
  };
  const auto method = "item/commandExecution/requestApproval";
  router.upstream(request(0, method, in("t", "u")));
  router.upstream(request(1, method, in("t", std::nullopt)));
  router.upstream(request(2, method, in("t", "v")));
  router.upstream(request(3, method, in("other", "u")));
  router.upstream(request(4, method, JSONValue::object({})));
  router.upstream(request(5, method, in("t", "v")));

  auto completed = notification(
      "turn/completed",
      JSONValue::object({{"threadId", "t"}, {"turn", JSONValue::object({{"id", "u"}})}}));
  // Every notification reaches both sides whatever it changes.
  EXPECT_EQ(router.upstream(completed),
            (std::vector{Delivery::desktop(completed), Delivery::agent("s1", completed)}));
  router.upstream(resolved(5, "t"));
  for (int id : {0, 1, 5}) {
    EXPECT_EQ(refusal(router, answer(id), "s1"), RouterFailureKind::unknownApproval) << id;
  }
  // The replay holds what is left, in arrival order.
  EXPECT_EQ(router.attach("s2"),
            (std::vector{request(2, method, in("t", "v")), request(3, method, in("other", "u")),
                         request(4, method, JSONValue::object({}))}));

  // A completion without a thread clears the requests without one.
  router.upstream(notification("turn/completed", JSONValue::object({})));
  EXPECT_EQ(refusal(router, answer(4), "s2"), RouterFailureKind::unknownApproval);
  EXPECT_EQ(router.agent(answer(2), "s2").size(), 2u);
}

TEST(CodexBridgeRouter, KeepsAtMostTheNewest128ServerRequests) {
  Router router = readyRouter();
  const auto method = "item/commandExecution/requestApproval";
  for (int id = 0; id <= 128; ++id) {
    router.upstream(request(id, method));
  }
  EXPECT_EQ(router.pendingServerRequestCount(), 128u);
  EXPECT_EQ(refusal(router, answer(0), "s1"), RouterFailureKind::unknownApproval);
  EXPECT_EQ(router.agent(answer(1), "s1").size(), 2u);
  EXPECT_EQ(router.agent(answer(128), "s1").size(), 2u);
}

// The upstream program repeating an unanswered request's id: the request keeps one place, so
// an attaching agent gets it once and the order stays within the table's limit.
TEST(CodexBridgeRouter, KeepsARepeatedServerRequestIdOnce) {
  Router router = readyRouter();
  const auto first = request(0, "item/commandExecution/requestApproval",
                             JSONValue::object({{"threadId", "t"}, {"command", "ls"}}));
  const auto again = request(0, "item/commandExecution/requestApproval",
                             JSONValue::object({{"threadId", "t"}, {"command", "pwd"}}));
  router.upstream(first);
  for (int repeat = 0; repeat < 200; ++repeat) {
    router.upstream(again);
  }
  router.upstream(request(1, "item/fileChange/requestApproval"));
  EXPECT_EQ(router.pendingServerRequestCount(), 2u);
  EXPECT_EQ(router.attach("s2"),
            (std::vector<JSONValue>{again, request(1, "item/fileChange/requestApproval")}));
}

TEST(CodexBridgeRouter, RefusesRequestsBeyond1024OutstandingUntilOneIsAnswered) {
  Router router = readyRouter();
  for (int id = 0; id < 1024; ++id) {
    ASSERT_EQ(router.agent(request(id, "thread/read"), "s1").size(), 1u);
  }
  EXPECT_EQ(router.outboundCount(), 1024u);
  EXPECT_EQ(
      router.desktop(request(7, "thread/list")),
      std::vector{Delivery::desktop(JSONValue::object(
          {{"id", 7},
           {"error", JSONValue::object({{"code", -32000},
                                        {"message", "Codex bridge request limit exceeded"}})}}))});
  EXPECT_EQ(refusal(router, request(1, "thread/read"), "s1"), RouterFailureKind::tooManyRequests);
  // Notifications and answers are not requests.
  EXPECT_EQ(router.desktop(notification("initialized")),
            std::vector{Delivery::upstream(notification("initialized"))});

  // "kestro-1" was the initialize; the agent's requests start at 2.
  EXPECT_EQ(router.upstream(answer("kestro-2")), std::vector{Delivery::agent("s1", answer(0))});
  EXPECT_EQ(router.desktop(request(7, "thread/list")),
            std::vector{Delivery::upstream(request("kestro-1026", "thread/list"))});
}

TEST(CodexBridgeRouter, ReplaysRunningTurnsByThreadThenApprovalsAndDropsReplacedRoutes) {
  Router router = readyRouter();
  auto started = [](std::string_view thread) {
    return notification("turn/started",
                        JSONValue::object({{"threadId", thread}, {"turn", JSONValue::object({})}}));
  };
  router.upstream(started("b"));
  router.upstream(started("a"));
  router.upstream(started("c"));
  router.upstream(notification("turn/completed", JSONValue::object({{"threadId", "c"}})));
  // No string thread: no table changes, both sides still see it.
  auto threadless = notification("turn/started", JSONValue::object({{"threadId", 3}}));
  EXPECT_EQ(router.upstream(threadless).size(), 2u);
  auto approval = request(0, "item/permissions/requestApproval");
  router.upstream(approval);
  router.upstream(request(1, "item/tool/call"));

  router.agent(request(1, "thread/start"), "s1");
  const std::vector<JSONValue> replay{started("a"), started("b"), approval};
  EXPECT_EQ(router.attach("s2"), replay);
  EXPECT_EQ(router.attach("s3"), replay);
  // The answer to the first session's request lost its route.
  EXPECT_TRUE(router.upstream(answer("kestro-2")).empty());
  EXPECT_EQ(refusal(router, request(2, "thread/start"), "s2"), RouterFailureKind::staleSession);
}

TEST(CodexBridgeRouter, PassesDesktopNotificationsAndUnknownMessagesThrough) {
  Router router;
  auto initialized = notification("initialized");
  EXPECT_EQ(router.desktop(initialized), std::vector{Delivery::upstream(initialized)});
  EXPECT_TRUE(router.desktop(answer(42)).empty());
  EXPECT_TRUE(router.desktop(JSONValue::object({{"result", 1}})).empty());
  auto warning = notification("configWarning");
  EXPECT_EQ(router.upstream(warning), std::vector{Delivery::desktop(warning)});
  auto odd = JSONValue::object({{"method", 7}});
  EXPECT_EQ(router.upstream(odd), std::vector{Delivery::desktop(odd)});
  EXPECT_EQ(router.outboundCount(), 0u);
  EXPECT_EQ(router.pendingServerRequestCount(), 0u);
}

} // namespace
} // namespace kestro::codex
