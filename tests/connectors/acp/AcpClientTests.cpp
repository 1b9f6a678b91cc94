/*
 * Drives an AcpClient against an agent that lives in the same process. The client writes its JSON
 * lines through a JSONRPCPeer into ScriptedAgent, which records each one, looks up a script by
 * method name and posts the scripted answer back to the same peer. Tests set a script, pass a
 * client coroutine to run, then check both the value or exception it produced and the exact JSON
 * that was sent. Everything shares one io_context and one virtual clock, so a request left
 * unanswered times out by a clock jump and not by waiting.
 */
#include <functional>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "connectors/acp/AcpClient.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::acp {
namespace {

using kestro::testing::errorAs;

// An agent in memory: each request the client sends is answered by the script for its method
// (a result, an error object, or no answer at all).
class ScriptedAgent {
public:
  // If both fields are set, the error is what gets sent. If neither is set, the answer is a null
  // result, which differs from a script returning nullopt: that sends nothing and leaves the
  // request pending.
  struct Reply {
    std::optional<JSONValue> result{};
    std::optional<JSONValue> error{};
  };
  using Script = std::function<std::optional<Reply>(const JSONValue &params)>;

  // The peer is made in the body because io and clock are declared further down and exist only
  // once all members are initialised. Its send callback holds this, so the peer writes into this
  // very object.
  ScriptedAgent() {
    peer = JSONRPCPeer::create(
        io.get_executor(), [this](std::string line) { sent(line); }, clock);
  }

  std::map<std::string, Script> scripts;
  std::vector<JSONValue> requests;

  // Runs one client call to its end and hands back either its value or its exception, never both.
  // The loop first runs whatever is ready. A call still open after that is waiting for an answer
  // that won't come, so the clock jumps 120 seconds to trigger its timeout; with a limit of 10
  // seconds the call then ends in an error.
  template <typename T> std::pair<std::optional<T>, std::exception_ptr> run(Awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto body = [&, task = std::move(task)]() mutable -> Awaitable<void> {
      try {
        T result = co_await std::move(task);
        value.emplace(std::move(result));
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    };
    spawnDetached(io.get_executor(), std::move(body));
    runReady(io);
    if (!done) {
      clock->advance(std::chrono::seconds(120)); // past every limit
    }
    EXPECT_TRUE(done);
    return {std::move(value), error};
  }

  boost::asio::io_context io;
  // Built from io, so it has to stay declared after it.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(io);
  std::shared_ptr<JSONRPCPeer> peer;
  AcpClient client{nullptr};

private:
  // Called by the peer for each outgoing line. The message is recorded before any decision about
  // answering, so tests can also inspect notifications and requests without a script.
  void sent(const std::string &line) {
    JSONValue message = JSONValue::parse(line);
    requests.push_back(message);
    const JSONValue *id = message["id"];
    auto script = scripts.find(*message["method"]->stringValue());
    // A message without an id is a notification and gets no answer. A request whose method has no
    // script is left open, and the caller sees a timeout.
    if (id == nullptr || script == scripts.end()) {
      return;
    }
    auto reply = script->second(message["params"] ? *message["params"] : JSONValue());
    if (!reply) {
      return;
    }
    // Echoing the request's own id lets the peer match this response to the call that is waiting.
    JSONValue::Object response{{"id", *id}, {"jsonrpc", "2.0"}};
    if (reply->error) {
      response.emplace("error", *reply->error);
    } else {
      response.emplace("result", reply->result.value_or(JSONValue()));
    }
    std::string text = JSONValue(response).acpLineOrThrow() + "\n";
    auto deliver = [peer = peer, text]() -> Awaitable<void> { co_await peer->receive(text); };
    // Delivery is posted, not made here, because this runs inside the peer's send. The response
    // thus reaches the peer in a later turn of the loop, after the send has returned. The lambda
    // holds its own shared pointer to the peer.
    boost::asio::post(io, [this, deliver] { spawnDetached(io.get_executor(), deliver); });
  }
};

// The script ignores the params and gives the same result on every call, until a test replaces it.
ScriptedAgent::Script answering(JSONValue result) {
  return [result](const JSONValue &) { return ScriptedAgent::Reply{result, std::nullopt}; };
}

class AcpClientTest : public ::testing::Test {
protected:
  // Assigning replaces the unconnected client in place, so the reference member below, already
  // bound to agent.client, sees the connected one.
  AcpClientTest() { agent.client = AcpClient(agent.peer); }
  ScriptedAgent agent;
  AcpClient &client = agent.client;
};

TEST_F(AcpClientTest, InitializeDeclaresNoServicesAndRequiresProtocolVersionOne) {
  // The version is given as the floating-point 1.0 and must still be accepted as version 1.
  agent.scripts["initialize"] = answering(JSONValue::object({{"protocolVersion", 1.0}}));
  auto [capabilities, error] = agent.run(client.initialize("1.2.3", std::chrono::seconds(10)));
  ASSERT_TRUE(capabilities) << kestro::testing::describe(error);
  // The whole params object is compared as text, so an added capability or a changed key order
  // fails here too.
  EXPECT_EQ(agent.requests.front()["params"]->acpLineOrThrow(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false},"clientInfo":{"name":"kestro","version":"1.2.3"},)"
            R"("protocolVersion":1})");

  // A result without protocolVersion is reported as version 0, and version 2 is refused by number.
  // An unset result stands for an agent that stays silent, which must end in the timeout message
  // once run moves the clock past the 10 second limit.
  const struct {
    std::optional<JSONValue> result;
    std::string expected;
  } failures[] = {
      {JSONValue::Object{}, "不支持的 ACP 版本：0"},
      {JSONValue::object({{"protocolVersion", 2}}), "不支持的 ACP 版本：2"},
      {std::nullopt, "等 initialize 的回应超时"},
  };
  for (const auto &c : failures) {
    if (c.result) {
      agent.scripts["initialize"] = answering(*c.result);
    } else {
      agent.scripts["initialize"] = [](const JSONValue &) { return std::nullopt; };
    }
    auto [none, failed] = agent.run(client.initialize("1", std::chrono::seconds(10)));
    EXPECT_FALSE(none);
    EXPECT_EQ(describeForUser(failed), c.expected);
  }
}

TEST_F(AcpClientTest, ANewSessionNeedsTheAgentsSessionId) {
  const struct {
    ScriptedAgent::Reply reply;
    std::optional<std::string> expected;
    std::string error;
  } cases[] = {
      {{JSONValue::object({{"sessionId", "ses_1"}, {"configOptions", JSONValue::Array{}}})},
       "ses_1",
       ""},
      {{JSONValue::object({{"sessionId", ""}})}, std::nullopt, "agent 没有返回会话 id"},
      {{JSONValue::object({{"sessionId", 5}})}, std::nullopt, "agent 没有返回会话 id"},
      {{std::nullopt,
        JSONValue::object({{"code", -32000}, {"message", "Authentication required"}})},
       std::nullopt,
       "Authentication required"},
  };
  // A session id of the wrong type, such as the number 5, is treated like a missing one. An error
  // object from the agent keeps its own message for the user.
  for (const auto &c : cases) {
    agent.scripts["session/new"] = [&](const JSONValue &) { return c.reply; };
    auto [id, error] = agent.run(client.newSession("/work/p", {}));
    EXPECT_EQ(id, c.expected);
    if (!c.error.empty()) {
      EXPECT_EQ(describeForUser(error), c.error);
    }
  }
  EXPECT_EQ(agent.requests.front()["params"]->acpLineOrThrow(),
            R"({"cwd":"/work/p","mcpServers":[]})");
  // The script of the last case is still installed, so this call fails with its code, -32000. The
  // code must survive into the JSONRPCError, where it is compared with authRequiredCode.
  auto rpc = errorAs<JSONRPCError>(agent.run(client.newSession("/p", {})).second);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->code(), AcpProtocol::authRequiredCode);
}

TEST_F(AcpClientTest, APromptSendsItsTextAndImagesAndReadsTheStopReason) {
  // An unset sentPrompt marks the input the client must refuse. Text of three spaces is sent
  // untrimmed, and both a missing stopReason and the unknown "weird" are read as endTurn.
  const struct {
    std::string text;
    std::vector<AcpImage> images;
    JSONValue result;
    std::optional<std::string> sentPrompt;
    std::optional<AcpStopReason> expected;
  } cases[] = {
      {"",
       {{"AAAA", "image/png"}},
       JSONValue::object({{"stopReason", "end_turn"}}),
       R"([{"data":"AAAA","mimeType":"image/png","type":"image"}])",
       AcpStopReason::endTurn},
      {"   ", {}, JSONValue::Object{}, R"([{"text":"   ","type":"text"}])", AcpStopReason::endTurn},
      {"hi",
       {},
       JSONValue::object({{"stopReason", "weird"}}),
       R"([{"text":"hi","type":"text"}])",
       AcpStopReason::endTurn},
      {"hi",
       {},
       JSONValue::object({{"stopReason", "max_turn_requests"}}),
       R"([{"text":"hi","type":"text"}])",
       AcpStopReason::maxTurnRequests},
      {"", {}, JSONValue::Object{}, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    // Cleared for each case, so the size and index checks below concern this case's request alone.
    agent.requests.clear();
    agent.scripts["session/prompt"] = answering(c.result);
    auto [stop, error] = agent.run(client.prompt("s1", c.text, c.images));
    EXPECT_EQ(stop, c.expected);
    if (!c.sentPrompt) {
      EXPECT_TRUE(agent.requests.empty());
      EXPECT_EQ(describeForUser(error), "消息不能为空");
      continue;
    }
    ASSERT_EQ(agent.requests.size(), 1u);
    EXPECT_EQ(agent.requests[0].path("params", "prompt")->acpLineOrThrow(), *c.sentPrompt);
    EXPECT_EQ(*agent.requests[0].path("params", "sessionId"), JSONValue("s1"));
  }
}

TEST_F(AcpClientTest, LoadingAcceptsAnyResultAndCancellingIsANotification) {
  for (const JSONValue &result :
       std::vector<JSONValue>{JSONValue(), JSONValue(JSONValue::Object{}), JSONValue("x")}) {
    agent.scripts["session/load"] = answering(result);
    // loadSession yields no value, while run needs one to store, so the wrapper returns true on
    // success. The lambda has a name so that its captures outlive the coroutine run is driving.
    auto load = [&]() -> Awaitable<bool> {
      co_await client.loadSession("s1", "/p", {});
      co_return true;
    };
    auto [done, error] = agent.run(load());
    EXPECT_TRUE(done) << kestro::testing::describe(error);
  }
  EXPECT_EQ(agent.requests.back()["params"]->acpLineOrThrow(),
            R"({"cwd":"/p","mcpServers":[],"sessionId":"s1"})");

  // The line is checked without running the loop: cancel has to send before it returns. The
  // expected text has no id, so no answer is awaited.
  client.cancel("s1");
  EXPECT_EQ(agent.requests.back().acpLineOrThrow(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
  // Once the peer is closed, cancel must neither throw nor send anything.
  const auto before = agent.requests.size();
  agent.peer->close("gone");
  client.cancel("s1");
  EXPECT_EQ(agent.requests.size(), before);
}

TEST_F(AcpClientTest, ListingFollowsCursorsUpToThePageLimit) {
  // Builds one page of results. Each page also carries an entry without cwd, which the client must
  // skip without failing the page; "broken" therefore appears in none of the expected id lists.
  auto page = [](std::vector<std::string> ids, std::optional<JSONValue> cursor) {
    JSONValue::Array sessions;
    for (const auto &id : ids) {
      sessions.push_back(JSONValue::object({{"sessionId", id}, {"cwd", "/p"}}));
    }
    sessions.push_back(JSONValue::object({{"sessionId", "broken"}}));
    JSONValue::Object result{{"sessions", sessions}};
    if (cursor) {
      result.emplace("nextCursor", *cursor);
    }
    return JSONValue(result);
  };
  auto ids = [](const AcpClient::SessionList &list) {
    std::vector<std::string> out;
    for (const auto &info : list.sessions) {
      out.push_back(info.sessionId);
    }
    return out;
  };

  // A limit of zero pages asks the agent nothing, and the empty list is marked incomplete because
  // nothing was learned.
  auto [none, noError] = agent.run(client.listAllSessions(0));
  EXPECT_TRUE(none && none->sessions.empty() && !none->complete);
  EXPECT_TRUE(agent.requests.empty());

  // This agent offers a further cursor every time. With a limit of 1 the client stops after one
  // request, keeps "a" and reports the list as incomplete.
  agent.scripts["session/list"] = answering(page({"a"}, JSONValue("more")));
  auto [capped, cappedError] = agent.run(client.listAllSessions(1));
  EXPECT_EQ(ids(*capped), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(capped->complete);
  EXPECT_EQ(agent.requests.size(), 1u);

  agent.requests.clear();
  agent.scripts["session/list"] =
      [&](const JSONValue &params) -> std::optional<ScriptedAgent::Reply> {
    const JSONValue *cursor = params["cursor"];
    if (cursor == nullptr) {
      return ScriptedAgent::Reply{page({"a", "b"}, JSONValue("c2"))};
    }
    // This page has a cursor but no sessions field. It must count as an empty page and not stop
    // the walk.
    if (*cursor == JSONValue("c2")) {
      JSONValue::Object onlyCursor{{"nextCursor", "c3"}};
      return ScriptedAgent::Reply{JSONValue(onlyCursor)};
    }
    return ScriptedAgent::Reply{page({"c"}, JSONValue(""))};
  };
  // Three requests go out, with no cursor, then c2, then c3, and the pages join in order to a, b,
  // c. The walk ends by itself below the limit of 5, hence complete.
  auto [all, allError] = agent.run(client.listAllSessions(5));
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(all->complete);
  ASSERT_EQ(agent.requests.size(), 3u);
  EXPECT_EQ(agent.requests[0]["params"]->acpLineOrThrow(), "{}");
  EXPECT_EQ(agent.requests[1]["params"]->acpLineOrThrow(), R"({"cursor":"c2"})");
  EXPECT_EQ(agent.requests[2]["params"]->acpLineOrThrow(), R"({"cursor":"c3"})");

  // The first page succeeds and the second fails. The error must win over the partial result: "a"
  // is discarded and the caller gets "boom".
  agent.scripts["session/list"] =
      [&](const JSONValue &params) -> std::optional<ScriptedAgent::Reply> {
    if (params["cursor"] == nullptr) {
      return ScriptedAgent::Reply{page({"a"}, JSONValue("c2"))};
    }
    return ScriptedAgent::Reply{std::nullopt,
                                JSONValue::object({{"code", -32603}, {"message", "boom"}})};
  };
  auto [failed, error] = agent.run(client.listSessions(5));
  EXPECT_FALSE(failed);
  EXPECT_EQ(describeForUser(error), "boom");
}

} // namespace
} // namespace kestro::acp
