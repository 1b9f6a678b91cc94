/*
 * Checks a single gateway session below the connector: handshake, numbered requests, events,
 * time-outs and the ways it can end. Each operation is spawned on the test's loop and its value or
 * exception is kept in a shared Run, so a test can move the virtual clock or close the session
 * while the operation is pending. A gateway object serves for one connection, so cases that need
 * another one open it anew. Events are read once the session has ended, and the last of them tells
 * why it ended.
 */
#include "OpenClawFixture.hpp"

namespace kestro::openclaw::harness {
namespace {

// A gateway of the test on the test's context, with its outcomes recorded as they come.
class OpenClawGatewayTest : public OpenClawTest {
protected:
  // Holds the outcome of one spawned operation. done is set last, so once it is true either the
  // value or the error is in place.
  struct Run {
    std::optional<Json> value;
    std::exception_ptr error;
    bool done = false;
    std::optional<OpenClawGatewayError> gatewayError() const {
      return ::kestro::testing::errorAs<OpenClawGatewayError>(error);
    }
  };

  // Runs before the base fixture is torn down. Closing fails the requests still waiting, and
  // settling gives their coroutines a turn while the loop still exists.
  ~OpenClawGatewayTest() override {
    if (gateway) {
      gateway->close();
      settle();
    }
  }

  void open(int port, std::optional<std::string> token = std::nullopt) {
    auto configuration = OpenClawGateway::Configuration{};
    configuration.url = "ws://127.0.0.1:" + std::to_string(port);
    configuration.token = std::move(token);
    configuration.clientVersion = "1.2.3";
    // Pings are off, so no ping timer stands beside the deadline a test waits for.
    configuration.pingInterval = Duration::zero();
    // The transport runs on the system clock and the gateway on the virtual one, so the sockets
    // work in real time while the gateway's time-outs wait for the test.
    gateway = OpenClawGateway::make(loop.context.get_executor(),
                                    makeOpenClawWebSocketTransport(Clock::system()), configuration,
                                    loop.clock);
  }

  std::shared_ptr<Run> run(std::function<Awaitable<Json>()> task) {
    auto result = std::make_shared<Run>();
    auto body = [result, task]() -> Awaitable<void> {
      // The coroutine is detached and nobody awaits it, so an exception is recorded here instead
      // of escaping into the loop.
      try {
        result->value = co_await task();
      } catch (...) {
        result->error = std::current_exception();
      }
      result->done = true;
    };
    // The captures belong to the lambda object and not to the coroutine's frame, so the lambda is
    // moved along and not left on this function's stack.
    spawnDetached(loop.context.get_executor(), std::move(body));
    return result;
  }

  std::shared_ptr<Run> connecting() {
    // The copy keeps this very gateway alive for the operation, even when the test resets the
    // member or opens another one meanwhile.
    auto g = gateway;
    return run([g] { return g->connect(); });
  }

  // Returns without waiting for the answer, so several requests can be under way at once. Without
  // a timeout the choice is left to the gateway.
  std::shared_ptr<Run> requesting(std::string method, Json params = Json::object(),
                                  std::optional<Duration> timeout = std::nullopt) {
    auto g = gateway;
    return run([g, method, params, timeout] { return g->request(method, params, timeout); });
  }

  // Tells only that the operation has ended, also when it failed. Success has to be checked
  // through error.
  bool finished(const std::shared_ptr<Run> &r) {
    return loop.runUntil([&] { return r->done; });
  }

  // Every event until the stream ends.
  std::vector<OpenClawGateway::Event> drainEvents() {
    // The coroutine writes to these locals by reference, so the loop is run until the stream ends
    // before they go out of scope. The session must therefore be closed or broken before this is
    // called.
    std::vector<OpenClawGateway::Event> events;
    bool ended = false;
    auto g = gateway;
    auto body = [g, &events, &ended]() -> Awaitable<void> {
      while (auto event = co_await g->nextEvent()) {
        events.push_back(*event);
      }
      ended = true;
    };
    spawnDetached(loop.context.get_executor(), std::move(body));
    EXPECT_TRUE(loop.runUntil([&] { return ended; }));
    return events;
  }

  std::shared_ptr<OpenClawGateway> gateway;
};

TEST_F(OpenClawGatewayTest, HandshakeSendsTheOperatorConnectFirstAndNumbersRequests) {
  FakeGateway fake({"--token", "tok-1", "--session", "agent:main:a"});
  open(fake.port(), "tok-1");
  auto hello = connecting();
  ASSERT_TRUE(finished(hello));
  ASSERT_FALSE(hello->error);
  EXPECT_EQ(hello->value->value("type", ""), "hello-ok");
  EXPECT_TRUE(gateway->isConnected());
  EXPECT_EQ(gateway->hello(), hello->value);

  // Both requests are sent before either is waited for. The fake takes them in order, so the
  // second one's answer already lists the first.
  auto list = requesting("sessions.list");
  auto received = requesting("debug.received");
  ASSERT_TRUE(finished(list) && finished(received));
  EXPECT_EQ(list->value->at("sessions").size(), 1u);
  // The handshake itself is request kestro-1, so the numbering starts with connect. The line also
  // shows that a token was sent, without its value.
  EXPECT_EQ(
      *received->value,
      Json({"connect kestro-1 gateway-client/backend/macos operator auth:token", "sessions.list"}));

  // A second connect on the same object fails even though the session is up.
  auto again = connecting();
  ASSERT_TRUE(finished(again));
  EXPECT_EQ(again->gatewayError()->message(), "OpenClaw Gateway 连接已经用过，需要重新建立");
}

TEST_F(OpenClawGatewayTest, WaitsTwoSecondsForAMissingChallenge) {
  FakeGateway fake({"--no-challenge"});
  open(fake.port());
  auto hello = connecting();
  // Without a challenge the handshake holds back for 2 s and then goes on. It is checked before
  // the clock moves, so an early connect would be noticed.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(2s));
  EXPECT_FALSE(hello->done);
  loop.clock->advance(2s);
  ASSERT_TRUE(finished(hello));
  EXPECT_FALSE(hello->error);
  EXPECT_TRUE(gateway->isConnected());
}

TEST_F(OpenClawGatewayTest, RefusedHandshakesFailWithTheirReasons) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> token;
    OpenClawGatewayError::Kind kind;
    std::string message;
    // Empty unless the gateway itself sent an error code. The protocol and hello-type cases are
    // refused on this side, after reading the answer, and so have none.
    std::optional<std::string> code = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{"--token", "right"},
       "wrong",
       OpenClawGatewayError::Kind::rejected,
       "OpenClaw Gateway 拒绝了连接：unauthorized: gateway token mismatch (provide gateway auth "
       "token)",
       "INVALID_REQUEST"},
      {{"--protocol", "5"},
       std::nullopt,
       OpenClawGatewayError::Kind::protocolMismatch,
       "OpenClaw Gateway 的协议版本是 v5，Kestro 只支持 v4，请升级两边中较旧的一方"},
      {{"--hello-type", "hello-later"},
       std::nullopt,
       OpenClawGatewayError::Kind::rejected,
       "OpenClaw Gateway 拒绝了连接：握手应答不是 hello-ok（hello-later）"},
  };
  for (const auto &c : cases) {
    FakeGateway fake(c.options);
    open(fake.port(), c.token);
    auto hello = connecting();
    ASSERT_TRUE(finished(hello));
    auto error = hello->gatewayError();
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_FALSE(gateway->isConnected());
    // A refused handshake ends the stream with one general closing event. The reason is carried by
    // the error of connect alone.
    auto events = drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].disconnected, "连接已关闭");
    gateway.reset();
  }
}

TEST_F(OpenClawGatewayTest, UnreachableAndSilentGateways) {
  const int port = closedPort();
  open(port);
  auto hello = connecting();
  ASSERT_TRUE(finished(hello));
  // The whole error is compared, which also covers the absent code. Nothing answered, so there is
  // none to pass on.
  EXPECT_EQ(
      *hello->gatewayError(),
      OpenClawGatewayError(OpenClawGatewayError::Kind::unreachable, std::nullopt,
                           "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）"));
  EXPECT_EQ(drainEvents().at(0).disconnected, "连接失败");

  FakeGateway silent({"--silent", "connect"});
  open(silent.port());
  hello = connecting();
  // The port is open this time, but connect gets no answer. After 10 s the handshake ends as timed
  // out, a different kind from the unreachable port above.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(10s));
  loop.clock->advance(10s);
  ASSERT_TRUE(finished(hello));
  EXPECT_EQ(hello->gatewayError()->kind(), OpenClawGatewayError::Kind::timedOut);
  EXPECT_EQ(hello->gatewayError()->message(),
            "OpenClaw Gateway 握手超时（127.0.0.1:" + std::to_string(silent.port()) + "）");
}

TEST_F(OpenClawGatewayTest, RequestsTimeOutAndFailWithTheGatewaysError) {
  FakeGateway fake({"--silent", "chat.history", "--refuse", "sessions.list"});
  open(fake.port());
  ASSERT_TRUE(finished(connecting()));
  // The limit is given per request and appears in the message along with the method: 15 s here.
  auto history = requesting("chat.history", Json{{"sessionKey", "k"}}, std::chrono::seconds(15));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(15s));
  loop.clock->advance(15s);
  ASSERT_TRUE(finished(history));
  EXPECT_EQ(history->gatewayError()->message(), "OpenClaw Gateway 在 15 秒内没有回应 chat.history");

  auto list = requesting("sessions.list");
  ASSERT_TRUE(finished(list));
  // The gateway's code and text are passed on unchanged, unlike the time-out, whose message is
  // made on this side.
  EXPECT_EQ(*list->gatewayError(), OpenClawGatewayError(OpenClawGatewayError::Kind::requestFailed,
                                                        "UNAVAILABLE", "sessions.list refused"));
  auto unknown = requesting("no.such.method");
  ASSERT_TRUE(finished(unknown));
  EXPECT_EQ(unknown->gatewayError()->code(), "INVALID_REQUEST");
  EXPECT_TRUE(gateway->isConnected()) << "refusals leave the session up";
}

TEST_F(OpenClawGatewayTest, DropsBadFramesAndDeliversEvents) {
  FakeGateway fake;
  open(fake.port());
  ASSERT_TRUE(finished(connecting()));
  // The unreadable frame is dropped, while the answer to the request that caused it still comes
  // through.
  auto garbage = requesting("debug.garbage");
  ASSERT_TRUE(finished(garbage));
  EXPECT_FALSE(garbage->error);
  auto emitted =
      requesting("debug.emit", Json{{"event", "chat"}, {"payload", {{"state", "delta"}}}});
  auto bare = requesting("debug.emit", Json{{"event", "tick"}});
  // A challenge has a meaning only during the handshake. One that comes later is swallowed and
  // must not reach the readers of events.
  auto challenge = requesting("debug.emit", Json{{"event", "connect.challenge"}, {"payload", 1}});
  ASSERT_TRUE(finished(emitted) && finished(bare) && finished(challenge));
  // The fake answers in order, so this answer comes after every event emitted before it.
  ASSERT_TRUE(finished(requesting("sessions.list")));
  // Closing twice must have the effect of closing once: a single disconnection event is counted
  // below.
  gateway->close();
  gateway->close();
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "chat");
  EXPECT_EQ(events[0].payload, Json({{"state", "delta"}}));
  EXPECT_EQ(events[1].name, "tick");
  // An event without a payload stays distinguishable from one with a null or empty payload.
  EXPECT_EQ(events[1].payload, std::nullopt);
  EXPECT_EQ(events[2].disconnected, "连接已关闭") << "a late challenge is not an event";
  // A request made after the close fails with the message for no connection, not with the one that
  // interrupted requests get.
  auto after = requesting("sessions.list");
  ASSERT_TRUE(finished(after));
  EXPECT_EQ(after->gatewayError()->message(), "OpenClaw Gateway 没有连上");
}

TEST_F(OpenClawGatewayTest, DropsFramesNestedTooDeeply) {
  // Copying or printing a value nests a call per level: an event, or the answer to a waiting
  // request, nested a hundred thousand levels deep would overflow the stack if it were taken in.
  constexpr std::size_t depth = 100000;
  // The head leaves an object open, the brackets form its payload, and the last brace closes it.
  // The text is therefore valid JSON, and only its depth can be the reason to drop it.
  auto nested = [](const std::string &head) {
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  FakeGateway fake({"--silent", "chat.history"});
  open(fake.port());
  ASSERT_TRUE(finished(connecting()));
  auto waiting = requesting("chat.history"); // kestro-2, never answered by the gateway
  auto event = requesting("debug.raw",
                          Json{{"text", nested(R"({"type":"event","event":"chat","payload":)")}});
  auto answer = requesting(
      "debug.raw", Json{{"text", nested(R"({"type":"res","id":"kestro-2","ok":true,"payload":)")}});
  // These answers only say that the fake has sent the raw texts. The list request after them shows
  // that the session read past both.
  ASSERT_TRUE(finished(event) && finished(answer));
  auto listed = requesting("sessions.list");
  ASSERT_TRUE(finished(listed));
  EXPECT_FALSE(listed->error) << "the gateway stays usable";
  EXPECT_FALSE(waiting->done) << "the deep answer was dropped";
  // With the deep answer dropped, closing is the only thing left that can end the waiting request.
  gateway->close();
  ASSERT_TRUE(finished(waiting));
  EXPECT_EQ(waiting->gatewayError()->kind(), OpenClawGatewayError::Kind::closed);
  auto events = drainEvents();
  // Only the disconnection is left, so the deep event never became an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].disconnected, "连接已关闭");
}

TEST_F(OpenClawGatewayTest, EndsWithThePeersCloseReason) {
  struct Case {
    Json close;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{"code", 1000}, {"reason", "bye"}}, "连接被关闭（1000：bye）"},
      {{{"code", 1001}}, "连接被关闭（1001）"},
  };
  for (const auto &c : cases) {
    FakeGateway fake({"--silent", "chat.history"});
    open(fake.port());
    ASSERT_TRUE(finished(connecting()));
    auto waiting = requesting("chat.history");
    // This request may itself be cut off by the close it causes, so only its end is checked, not
    // its result.
    auto closing = requesting("debug.close", c.close);
    ASSERT_TRUE(finished(waiting) && finished(closing));
    // The waiting request gets a general message. The peer's code and reason appear only in the
    // event, with the colon left out when there is no reason.
    EXPECT_EQ(waiting->gatewayError()->message(), "OpenClaw Gateway 连接已断开");
    auto events = drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].disconnected, c.reason);
    EXPECT_FALSE(gateway->isConnected());
    gateway.reset();
  }
}

TEST_F(OpenClawGatewayTest, CloseFailsWaitingRequests) {
  FakeGateway fake({"--silent", "chat.history"});
  open(fake.port());
  ASSERT_TRUE(finished(connecting()));
  auto waiting = requesting("chat.history");
  // Lets the request get under way first. Without this, the close could come before it was sent,
  // and it would fail for having no connection.
  settle();
  gateway->close();
  ASSERT_TRUE(finished(waiting));
  // The same error as when the peer closes, so a caller need not tell the two apart. The event
  // below does differ.
  EXPECT_EQ(*waiting->gatewayError(),
            OpenClawGatewayError(OpenClawGatewayError::Kind::closed, std::nullopt,
                                 "OpenClaw Gateway 连接已断开"));
  auto events = drainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].disconnected, "连接已关闭");
}

TEST(OpenClawGatewayParams, ConnectCarriesSecretsOnlyWhenConfigured) {
  OpenClawGateway::Configuration configuration;
  // Nothing is configured yet: the auth field is left out altogether instead of being sent empty,
  // and the client version falls back to "0.0.0".
  Json params = OpenClawGateway::connectParams(configuration);
  EXPECT_FALSE(params.contains("auth"));
  EXPECT_EQ(params["client"]["version"], "0.0.0");
  EXPECT_EQ(params["userAgent"], "kestro/");
  EXPECT_EQ(params["minProtocol"], 4);
  EXPECT_EQ(params["scopes"],
            Json({"operator.read", "operator.write", "operator.approvals", "operator.admin"}));
  EXPECT_EQ(params["caps"], Json({"tool-events", "exec-approvals"}));
  configuration.token = "t";
  configuration.clientVersion = "2.0";
  params = OpenClawGateway::connectParams(configuration);
  EXPECT_EQ(params["auth"], Json({{"token", "t"}}));
  EXPECT_EQ(params["client"]["version"], "2.0");
  EXPECT_EQ(params["userAgent"], "kestro/2.0");

  // Fields of an unexpected type are treated as if absent: a numeric type and a protocol given as
  // text both pass.
  EXPECT_NO_THROW(OpenClawGateway::validateHello(Json{{"type", 3}, {"protocol", "5"}}));
  // A protocol written as a floating-point number still counts as a number, so 4.0 is accepted and
  // 5.0 is a mismatch.
  EXPECT_NO_THROW(OpenClawGateway::validateHello(Json{{"protocol", 4.0}}));
  EXPECT_THROW(OpenClawGateway::validateHello(Json{{"protocol", 5.0}}), OpenClawGatewayError);
}

} // namespace
} // namespace kestro::openclaw::harness
