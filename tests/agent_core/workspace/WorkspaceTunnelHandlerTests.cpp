#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/workspace/WorkspaceTunnelHandler.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"
#include "support/fakes/FakeTerminalSessionManaging.hpp"

namespace kestro {
namespace {

using Frame = PreviewTunnelFrame;
using Kind = PreviewTunnelFrame::Kind;
using Response = WorkspaceHTTPResponse;
using H = WorkspaceTunnelHandler;

// A route table that serves "/status" and "/fs/…", records what it was handed and answers with
// what the test scripts (an empty JSON object by default).
class ScriptedRoutes : public WorkspaceRouting {
public:
  bool handles(const std::string &, const std::string &path) const override {
    return path == "/status" || path.rfind("/fs/", 0) == 0;
  }
  Awaitable<Response> handle(WorkspaceHTTPRequest request) const override {
    requests.push_back(request);
    if (respond) {
      auto response = co_await respond(std::move(request));
      co_return response;
    }
    co_return Response::json("{}");
  }
  bool handlesSocket(const std::string &path) const override { return path == "/term/attach"; }
  std::shared_ptr<WorkspaceSocketHandler>
  openSocket(const std::string &, const std::map<std::string, std::string> &query,
             std::shared_ptr<WorkspaceSocket> socket) const override {
    if (!query.contains("id")) {
      return nullptr;
    }
    auto handler = std::make_shared<testing::FakeTerminalAttachment>();
    handler->socket = std::move(socket);
    handlers.push_back(handler);
    return handler;
  }

  mutable std::vector<WorkspaceHTTPRequest> requests;
  mutable std::vector<std::shared_ptr<testing::FakeTerminalAttachment>> handlers;
  std::function<Awaitable<Response>(WorkspaceHTTPRequest)> respond;
};

struct TunnelRig {
  testing::VirtualTimeLoop loop;
  std::shared_ptr<testing::FakePreviewFrameSink> sink =
      std::make_shared<testing::FakePreviewFrameSink>();
  std::shared_ptr<ScriptedRoutes> routes = std::make_shared<ScriptedRoutes>();
  std::shared_ptr<H> handler = H::create(loop.context.get_executor(), loop.clock, sink, routes);

  ~TunnelRig() {
    auto done = loop.start(handler->shutdown());
    loop.runUntil([&] { return done->has_value(); });
  }

  void feed(Frame frame) {
    auto done = loop.start(handler->receive(std::move(frame)));
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }
  // Runs whatever is ready now.
  void drain() {
    loop.context.restart();
    runReady(loop.context);
  }
  bool settle(std::int64_t id) {
    return loop.runUntil([&] { return sink->ended(id); });
  }
  std::vector<Kind> kinds(std::int64_t id) const {
    std::vector<Kind> out;
    for (const auto &frame : sink->of(id)) {
      out.push_back(frame.kind);
    }
    return out;
  }
  int status(std::int64_t id) const {
    for (const auto &frame : sink->of(id)) {
      if (frame.kind == Kind::response) {
        return frame.status;
      }
    }
    return 0;
  }
  std::string body(std::int64_t id) const {
    std::string out;
    for (const auto &frame : sink->of(id)) {
      if (frame.kind == Kind::data) {
        out.append(frame.payload.begin(), frame.payload.end());
      }
    }
    return out;
  }
};

TEST(WorkspaceTunnelHandler, GetStartsAtOncePostWaitsForItsEnd) {
  TunnelRig rig;
  rig.feed(Frame::request(1, "get", "/status", {}));
  ASSERT_TRUE(rig.settle(1));
  ASSERT_EQ(rig.routes->requests.size(), 1u);
  EXPECT_EQ(rig.routes->requests[0].method, "GET");
  rig.feed(Frame::data(1, {1, 2}));
  rig.feed(Frame::end(1));
  EXPECT_EQ(rig.routes->requests.size(), 1u) << "frames after a GET started are dropped";
  EXPECT_EQ(rig.kinds(1), (std::vector<Kind>{Kind::response, Kind::data, Kind::end}));
  EXPECT_EQ(rig.sink->of(1)[0].headers,
            (std::vector<PreviewHeader>{{"content-type", "application/json"},
                                        {"cache-control", "no-store"},
                                        {"x-content-type-options", "nosniff"}}));

  rig.feed(Frame::request(2, "POST", "/fs/list?b=2&a=&a=3", {}));
  rig.feed(Frame::data(2, {'a', 'b'}));
  rig.feed(Frame::data(2, {'c'}));
  EXPECT_EQ(rig.routes->requests.size(), 1u);
  rig.feed(Frame::end(2));
  ASSERT_TRUE(rig.settle(2));
  ASSERT_EQ(rig.routes->requests.size(), 2u);
  const auto &post = rig.routes->requests[1];
  EXPECT_EQ(post.path, "/fs/list");
  EXPECT_EQ(post.query, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(post.body, (Bytes{'a', 'b', 'c'}));
}

TEST(WorkspaceTunnelHandler, TargetsSplitIntoPathAndQuery) {
  struct Row {
    std::string target;
    std::string path;
    std::map<std::string, std::string> query;
  };
  const Row rows[] = {
      {"/fs/list?b=2&a=&a=3", "/fs/list", {{"a", "3"}, {"b", "2"}}},
      {"?x=1", "/", {{"x", "1"}}},
      {"", "/", {}},
      {"/term/attach?id=a%2Fb&cn", "/term/attach", {{"cn", ""}, {"id", "a/b"}}},
      {"/a?", "/a", {}},
  };
  for (const auto &row : rows) {
    auto [path, query] = H::split(row.target);
    EXPECT_EQ(path, row.path) << row.target;
    EXPECT_EQ(query, row.query) << row.target;
  }
}

TEST(WorkspaceTunnelHandler, BodiesUpTo16MiBAreServed) {
  TunnelRig rig;
  rig.feed(Frame::request(1, "POST", "/fs/write", {}));
  rig.feed(Frame::data(1, Bytes(H::maxRequestBodyBytes - 1, 'x')));
  rig.feed(Frame::data(1, Bytes(1, 'y')));
  rig.feed(Frame::end(1));
  ASSERT_TRUE(rig.settle(1));
  ASSERT_EQ(rig.routes->requests.size(), 1u);
  EXPECT_EQ(rig.routes->requests[0].body.size(), H::maxRequestBodyBytes);

  rig.feed(Frame::request(2, "POST", "/fs/write", {}));
  rig.feed(Frame::data(2, Bytes(H::maxRequestBodyBytes, 'x')));
  rig.feed(Frame::data(2, Bytes(1, 'y')));
  ASSERT_TRUE(rig.settle(2));
  EXPECT_EQ(rig.status(2), 413);
  EXPECT_EQ(rig.body(2), "request body too large");
  rig.feed(Frame::end(2));
  EXPECT_EQ(rig.routes->requests.size(), 1u) << "the refused request never reaches the routes";
}

TEST(WorkspaceTunnelHandler, EachConnectionHoldsAtMost64RequestsAnd64MiBOfBodies) {
  TunnelRig rig;
  for (std::int64_t id = 1; id <= 64; ++id) {
    rig.feed(Frame::request(id, "POST", "/fs/write", {}));
  }
  EXPECT_EQ(rig.handler->pendingCount(), 64u);
  rig.feed(Frame::request(65, "POST", "/fs/write", {}));
  ASSERT_TRUE(rig.settle(65));
  EXPECT_EQ(rig.status(65), 503);
  EXPECT_EQ(rig.body(65), "busy");
  // Replacing a pending request under its own id is not a new one.
  rig.feed(Frame::request(64, "POST", "/fs/write", {}));
  EXPECT_FALSE(rig.sink->ended(64));

  // Four bodies of 16 MiB fill the connection's 64 MiB; one more byte anywhere is refused.
  for (std::int64_t id = 1; id <= 4; ++id) {
    rig.feed(Frame::data(id, Bytes(H::maxRequestBodyBytes, 'x')));
  }
  rig.feed(Frame::data(5, Bytes(1, 'x')));
  ASSERT_TRUE(rig.settle(5));
  EXPECT_EQ(rig.status(5), 413);
  EXPECT_EQ(rig.handler->pendingCount(), 63u);

  // Finished requests make room again.
  rig.feed(Frame::end(1));
  ASSERT_TRUE(rig.settle(1));
  EXPECT_EQ(rig.status(1), 200);
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.handler->runningCount() == 0; }));
  rig.feed(Frame::data(6, Bytes(1, 'x')));
  rig.feed(Frame::request(100, "GET", "/status", {}));
  rig.feed(Frame::request(101, "GET", "/status", {}));
  ASSERT_TRUE(rig.settle(100));
  EXPECT_EQ(rig.status(100), 200);
  ASSERT_TRUE(rig.settle(101));
  EXPECT_EQ(rig.status(101), 200);
}

TEST(WorkspaceTunnelHandler, RepliesAreCutIntoFramesOf256KiB) {
  TunnelRig rig;
  rig.routes->respond = [](WorkspaceHTTPRequest request) -> Awaitable<Response> {
    if (request.path == "/fs/list") {
      co_return Response::json(std::string(600'000, 'j'));
    }
    co_return Response::text(418, "");
  };
  rig.feed(Frame::request(1, "GET", "/fs/list", {}));
  ASSERT_TRUE(rig.settle(1));
  std::vector<std::size_t> sizes;
  for (const auto &frame : rig.sink->of(1)) {
    if (frame.kind == Kind::data) {
      sizes.push_back(frame.payload.size());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));

  rig.feed(Frame::request(2, "GET", "/fs/read", {}));
  ASSERT_TRUE(rig.settle(2));
  EXPECT_EQ(rig.kinds(2), (std::vector<Kind>{Kind::response, Kind::end}));
  EXPECT_EQ(rig.status(2), 418);

  // Unrouted, without a screen: 404 as text.
  rig.feed(Frame::request(3, "GET", "/elsewhere", {}));
  ASSERT_TRUE(rig.settle(3));
  EXPECT_EQ(rig.kinds(3), (std::vector<Kind>{Kind::response, Kind::data, Kind::end}));
  EXPECT_EQ(rig.status(3), 404);
  EXPECT_EQ(rig.body(3), "not found");
  EXPECT_EQ(rig.sink->of(3)[0].headers[0].value, "text/plain; charset=utf-8");
}

// Writes 300,000 bytes; then fails, or waits at the gate (an abort ends the wait) and writes
// again; records what each write answered.
Awaitable<void> produce(OneShot<void> gate, std::shared_ptr<std::vector<bool>> wrote, bool fails,
                        bool waits, Response::Write write) {
  Bytes first(300'000, 's');
  const bool accepted = co_await write(std::move(first));
  wrote->push_back(accepted);
  if (fails) {
    throw std::runtime_error(std::string(4, 'x'));
  }
  if (waits) {
    try {
      co_await gate.value();
    } catch (...) {
    }
    Bytes second{1};
    const bool again = co_await write(std::move(second));
    wrote->push_back(again);
  }
}

TEST(WorkspaceTunnelHandler, StreamsEndWithEndOrErrorButNothingAfterAnAbort) {
  TunnelRig rig;
  OneShot<void> gate;
  auto wrote = std::make_shared<std::vector<bool>>();
  rig.routes->respond = [gate, wrote](WorkspaceHTTPRequest request) -> Awaitable<Response> {
    const bool fails = request.path == "/fs/fail";
    const bool waits = request.path == "/fs/wait";
    auto producer = [gate, wrote, fails, waits](Response::Write write) {
      return produce(gate, wrote, fails, waits, std::move(write));
    };
    co_return Response::stream(std::move(producer));
  };
  rig.feed(Frame::request(1, "GET", "/fs/read", {}));
  ASSERT_TRUE(rig.settle(1));
  EXPECT_EQ(rig.kinds(1), (std::vector<Kind>{Kind::response, Kind::data, Kind::data, Kind::end}));
  EXPECT_EQ(rig.sink->of(1)[0].headers[0].value, "application/octet-stream");

  rig.feed(Frame::request(2, "GET", "/fs/fail", {}));
  ASSERT_TRUE(rig.settle(2));
  EXPECT_EQ(rig.sink->of(2).back().kind, Kind::error);
  EXPECT_EQ(rig.sink->of(2).back().message, "workspace stream failed");

  wrote->clear();
  rig.feed(Frame::request(3, "GET", "/fs/wait", {}));
  ASSERT_TRUE(rig.loop.runUntil([&] { return wrote->size() == 1; }));
  rig.feed(Frame::abort(3));
  ASSERT_TRUE(rig.loop.runUntil([&] { return wrote->size() == 2; }));
  EXPECT_EQ(*wrote, (std::vector<bool>{true, false}));
  rig.loop.runUntil([&] { return rig.handler->runningCount() == 0; });
  EXPECT_FALSE(rig.sink->ended(3));

  // A refused frame stops the stream too.
  wrote->clear();
  rig.sink->refuse = [](const Frame &frame) { return frame.kind == Kind::data; };
  rig.feed(Frame::request(4, "GET", "/fs/read", {}));
  ASSERT_TRUE(rig.loop.runUntil([&] { return wrote->size() == 1; }));
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.handler->runningCount() == 0; }));
  EXPECT_EQ(*wrote, (std::vector<bool>{false}));
  EXPECT_EQ(rig.kinds(4), (std::vector<Kind>{Kind::response}));
}

TEST(WorkspaceTunnelHandler, AReplacedRunNeverRemovesItsSuccessor) {
  TunnelRig rig;
  std::vector<OneShot<void>> gates(2);
  auto ended = std::make_shared<int>(0);
  auto calls = std::make_shared<int>(0);
  rig.routes->respond = [gates, ended, calls](WorkspaceHTTPRequest) -> Awaitable<Response> {
    auto gate = gates[(*calls)++];
    try {
      co_await gate.value();
    } catch (...) {
      ++*ended;
      throw;
    }
    ++*ended;
    co_return Response::json("{}");
  };
  rig.feed(Frame::request(7, "GET", "/status", {}));
  ASSERT_TRUE(rig.loop.runUntil([&] { return *calls == 1; }));
  rig.feed(Frame::request(7, "POST", "/status", {}));
  EXPECT_EQ(*ended, 0) << "the earlier run goes on until its successor starts";
  rig.feed(Frame::end(7));
  ASSERT_TRUE(rig.loop.runUntil([&] { return *ended == 1 && *calls == 2; }));
  rig.drain();
  EXPECT_EQ(rig.handler->runningCount(), 1u);
  auto second = gates[1];
  second.resume();
  ASSERT_TRUE(rig.settle(7));
  EXPECT_EQ(rig.kinds(7), (std::vector<Kind>{Kind::response, Kind::data, Kind::end}));
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.handler->runningCount() == 0; }));
}

TEST(WorkspaceTunnelHandler, SocketsOpenAreRefusedAndReplaced) {
  TunnelRig rig;
  rig.feed(Frame::webSocketOpen(1, "/screen", {}, {}));
  rig.feed(Frame::webSocketOpen(2, "/term/attach?cn=x", {}, {}));
  ASSERT_TRUE(rig.settle(1));
  ASSERT_TRUE(rig.settle(2));
  EXPECT_EQ(rig.sink->of(1).back(), Frame::webSocketClose(1, 1011, "not supported"));
  EXPECT_EQ(rig.sink->of(2).back(), Frame::webSocketClose(2, 1011, "unavailable"));

  rig.feed(Frame::webSocketOpen(3, "/term/attach?id=s&cn=x", {}, {}));
  ASSERT_TRUE(rig.loop.runUntil(
      [&] { return !rig.routes->handlers.empty() && !rig.routes->handlers[0]->events.empty(); }));
  auto first = rig.routes->handlers[0];
  EXPECT_EQ(rig.sink->of(3).front(), Frame::webSocketAccept(3, std::nullopt));
  rig.feed(Frame::webSocketMessage(3, true, {'h', 'i'}));
  rig.feed(Frame::webSocketMessage(99, true, {'h', 'i'}));
  EXPECT_EQ(first->events, (std::vector<std::string>{"start", "text:hi"}));

  rig.feed(Frame::webSocketOpen(3, "/term/attach?id=s&cn=y", {}, {}));
  EXPECT_EQ(first->events.back(), "closed");
  ASSERT_EQ(rig.routes->handlers.size(), 2u);
  auto second = rig.routes->handlers[1];
  ASSERT_TRUE(rig.loop.runUntil([&] { return !second->events.empty(); }));

  // The computer closes: one close frame without a reason, nothing afterwards.
  auto socket = second->socket;
  auto close = [socket]() -> Awaitable<void> {
    std::string none;
    co_await socket->close(1000, none);
    std::string again(5, 'a');
    co_await socket->close(1000, again);
    Bytes message{1};
    const bool sent = co_await socket->send(std::move(message));
    EXPECT_FALSE(sent);
  };
  auto closed = rig.loop.start(close());
  ASSERT_TRUE(rig.loop.runUntil([&] { return closed->has_value(); }));
  int closes = 0;
  for (const auto &frame : rig.sink->of(3)) {
    if (frame.kind == Kind::webSocketClose) {
      ++closes;
      EXPECT_EQ(frame, Frame::webSocketClose(3, 1000, std::nullopt));
    }
  }
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.handler->socketCount() == 0; }));
  EXPECT_EQ(second->events, (std::vector<std::string>{"start"})) << "not told closed()";

  // The phone closes another socket; after shut-down nothing is served.
  rig.feed(Frame::webSocketOpen(4, "/term/attach?id=s&cn=z", {}, {}));
  rig.feed(Frame::webSocketOpen(5, "/term/attach?id=s&cn=z", {}, {}));
  rig.feed(Frame::webSocketClose(4, 1000, std::nullopt));
  auto fourth = rig.routes->handlers[2];
  auto fifth = rig.routes->handlers[3];
  EXPECT_EQ(fourth->events.back(), "closed");
  auto shut = rig.loop.start(rig.handler->shutdown());
  ASSERT_TRUE(rig.loop.runUntil([&] { return shut->has_value(); }));
  EXPECT_EQ(std::count(fifth->events.begin(), fifth->events.end(), "closed"), 1);
  const auto framesBefore = rig.sink->frames.size();
  rig.feed(Frame::request(9, "GET", "/status", {}));
  rig.feed(Frame::webSocketOpen(10, "/term/attach?id=s&cn=z", {}, {}));
  rig.drain();
  EXPECT_EQ(rig.sink->frames.size(), framesBefore);
}

// A relay that stops reading but goes on writing: every refusal and every accepted socket waits
// on the sink for good, so what the connection holds must stay bounded however much it is sent.
TEST(WorkspaceTunnelHandler, ARelayThatStopsReadingCannotPileUpRefusalsOrSockets) {
  TunnelRig rig;
  rig.sink->holdAll = true;
  constexpr std::int64_t many = 2'000;
  for (std::int64_t id = 1; id <= many; ++id) {
    rig.feed(Frame::request(id, "GET", "/elsewhere", {}));
  }
  for (std::int64_t id = many + 1; id <= 2 * many; ++id) {
    rig.feed(Frame::request(id, "POST", "/fs/write", {}));
    rig.feed(Frame::data(id, Bytes(1, 'x')));
  }
  for (std::int64_t id = 2 * many + 1; id <= 3 * many; ++id) {
    rig.feed(Frame::webSocketOpen(id, "/screen", {}, {}));
  }
  // Sockets the relay opens and closes at once, or opens again under one id, still wait for
  // their accept.
  for (std::int64_t id = 3 * many + 1; id <= 4 * many; ++id) {
    rig.feed(Frame::webSocketOpen(id, "/term/attach?id=s&cn=x", {}, {}));
    if (id % 2 == 0) {
      rig.feed(Frame::webSocketClose(id, 1000, std::nullopt));
    }
  }
  for (int again = 0; again < many; ++again) {
    rig.feed(Frame::webSocketOpen(3 * many + 1, "/term/attach?id=s&cn=x", {}, {}));
  }
  rig.drain();
  EXPECT_LE(rig.handler->pendingCount() + rig.handler->runningCount(), H::maxOpenRequests);
  EXPECT_LE(rig.handler->socketCount(), H::maxOpenSockets);
  EXPECT_LE(rig.routes->handlers.size(), 2 * H::maxOpenSockets);
  EXPECT_LE(rig.sink->held.size(), H::maxOpenRequests + H::maxWaitingRefusals + H::maxOpenSockets);

  // Once the relay reads again, the connection serves as before.
  rig.sink->holdAll = false;
  rig.sink->release();
  for (std::int64_t id = 3 * many + 1; id <= 4 * many; ++id) {
    rig.feed(Frame::webSocketClose(id, 1000, std::nullopt));
  }
  rig.feed(Frame::request(5 * many, "GET", "/elsewhere", {}));
  ASSERT_TRUE(rig.settle(5 * many));
  EXPECT_EQ(rig.status(5 * many), 404);
  rig.feed(Frame::webSocketOpen(5 * many + 1, "/term/attach?id=s&cn=y", {}, {}));
  ASSERT_TRUE(rig.loop.runUntil([&] {
    return !rig.sink->of(5 * many + 1).empty() &&
           rig.sink->of(5 * many + 1).front().kind == Kind::webSocketAccept;
  }));
}

} // namespace
} // namespace kestro
