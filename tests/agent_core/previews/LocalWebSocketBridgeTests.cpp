// WebSocket streams of a port preview, bridged by the forwarder to a real local WebSocket
// server (an echo with a few scripted behaviours).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/LocalWebSocketBridge.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/WebSocketTestServer.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"

namespace kestro {
namespace {

using Frame = PreviewTunnelFrame;
using Kind = PreviewTunnelFrame::Kind;
using Bytes = std::vector<std::uint8_t>;
using testing::WebSocketTestServer;

Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// What the local server saw: the close code of each ended session, in order.
struct Seen {
  std::mutex mutex;
  std::vector<int> closeCodes;
  void closed(int code) {
    std::lock_guard lock(mutex);
    closeCodes.push_back(code);
  }
  std::vector<int> codes() {
    std::lock_guard lock(mutex);
    return closeCodes;
  }
};

// An echo: "close:<code>" closes with that code, "drop" ends the connection, "big" answers with
// 300 KiB; anything else comes back with its text flag. "/refuse" is refused with 403, "/rogue"
// picks a protocol nobody offered; otherwise "chat.v2" is chosen when offered.
WebSocketTestServer::Options echoOptions(std::shared_ptr<Seen> seen) {
  WebSocketTestServer::Options options;
  options.decide = [](const WebSocketTestServer::Request &request) {
    if (request.target == "/refuse") {
      return WebSocketTestServer::Answer::refuse(403, "no");
    }
    if (request.target == "/rogue") {
      return WebSocketTestServer::Answer::accept({{"Sec-WebSocket-Protocol", "other"}});
    }
    const auto offered = request.header("sec-websocket-protocol").value_or("");
    if (offered.find("chat.v2") != std::string::npos) {
      return WebSocketTestServer::Answer::accept({{"Sec-WebSocket-Protocol", "chat.v2"}});
    }
    return WebSocketTestServer::Answer::accept();
  };
  options.handler = [seen](WebSocketTestServer::Session &session) {
    if (session.request().target == "/hold") {
      session.hold();
      return;
    }
    for (;;) {
      auto message = session.read();
      if (!message) {
        seen->closed(session.clientCloseCode().value_or(-1));
        return;
      }
      if (message->bytes.starts_with("close:")) {
        session.close(std::stoi(message->bytes.substr(6)), "bye");
        seen->closed(0);
        return;
      }
      if (message->bytes == "drop") {
        session.drop();
        return;
      }
      if (message->bytes == "big") {
        session.send(std::string(300 * 1024, 'b'), false);
        continue;
      }
      session.send(message->bytes, message->text);
    }
  };
  return options;
}

struct BridgeFixture : ::testing::Test {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  WebSocketTestServer server{echoOptions(seen)};
  testing::VirtualTimeLoop loop;
  std::shared_ptr<testing::FakePreviewFrameSink> sink =
      std::make_shared<testing::FakePreviewFrameSink>();
  std::shared_ptr<LocalHTTPForwarder> forwarder = make(server.port());

  std::shared_ptr<LocalHTTPForwarder> make(int port) {
    LocalHTTPForwarder::Settings settings;
    settings.clock = loop.clock;
    return LocalHTTPForwarder::create(loop.context.get_executor(), port, sink, settings);
  }
  ~BridgeFixture() override { shutdown(); }
  void shutdown() {
    auto done = loop.start(forwarder->shutdown());
    loop.runUntil([&] { return done->has_value(); });
  }
  void deliver(Frame frame) {
    auto done = loop.start(forwarder->receive(std::move(frame)));
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }
  // Opens a stream and waits for its first answer.
  Frame open(std::int64_t id, const std::string &path, std::vector<std::string> protocols = {},
             std::vector<PreviewHeader> headers = {}) {
    deliver(Frame::webSocketOpen(id, path, std::move(headers), std::move(protocols)));
    EXPECT_TRUE(loop.runUntil([&] { return !sink->of(id).empty(); })) << path;
    return sink->of(id).empty() ? Frame::end(id) : sink->of(id).front();
  }
  // The next frame of the stream after the `count` already seen.
  Frame next(std::int64_t id, std::size_t count) {
    EXPECT_TRUE(loop.runUntil([&] { return sink->of(id).size() > count; }));
    return sink->of(id).size() > count ? sink->of(id)[count] : Frame::end(id);
  }
};

TEST_F(BridgeFixture, MessagesPassBothWaysWithTheChosenProtocol) {
  const Frame accepted =
      open(1, "/chat?room=1", {"chat.v1", "chat.v2"},
           {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Protocol", "chat.v1, chat.v2"},
            {"Origin", "http://pv1.preview.localhost:9000"},
            {"Accept-Encoding", "gzip, deflate, br, zstd"},
            {"Cookie", "a=1"}});
  EXPECT_EQ(accepted, Frame::webSocketAccept(1, "chat.v2"));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/chat?room=1");
  EXPECT_EQ(request.header("sec-websocket-protocol"), "chat.v1, chat.v2");
  EXPECT_FALSE(request.header("sec-websocket-extensions"));
  EXPECT_EQ(request.header("origin"), "http://localhost:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("cookie"), "a=1");
  EXPECT_EQ(forwarder->streamCount(), 1u);

  deliver(Frame::webSocketMessage(1, true, bytes("hello")));
  EXPECT_EQ(next(1, 1), Frame::webSocketMessage(1, true, bytes("hello")));
  deliver(Frame::webSocketMessage(1, false, Bytes{0, 1, 2, 255}));
  EXPECT_EQ(next(1, 2), Frame::webSocketMessage(1, false, Bytes{0, 1, 2, 255}));

  // Without protocols offered, none is chosen.
  EXPECT_EQ(open(2, "/plain"), Frame::webSocketAccept(2, std::nullopt));
}

TEST_F(BridgeFixture, CloseCodesPassBothWays) {
  struct VisitorCase {
    std::optional<int> code;
    int seenByServer;
  };
  std::int64_t id = 0;
  // The visitor's code reaches the server; a reserved or invalid one arrives as 1000.
  for (const VisitorCase &c :
       {VisitorCase{4321, 4321}, VisitorCase{1001, 1001}, VisitorCase{1005, 1000},
        VisitorCase{1006, 1000}, VisitorCase{999, 1000}, VisitorCase{5000, 1000}}) {
    ++id;
    ASSERT_EQ(open(id, "/"), Frame::webSocketAccept(id, std::nullopt));
    const std::size_t before = seen->codes().size();
    deliver(Frame::webSocketClose(id, c.code, "done"));
    ASSERT_TRUE(loop.runUntil([&] { return seen->codes().size() == before + 1; }));
    EXPECT_EQ(seen->codes().back(), c.seenByServer) << c.code.value_or(0);
    ASSERT_TRUE(loop.runUntil([&] { return forwarder->streamCount() == 0; }));
    // The visitor closed: nothing is echoed back to it.
    EXPECT_EQ(sink->of(id).size(), 1u);
  }

  // The server's code reaches the visitor; an abrupt end arrives without one.
  ++id;
  ASSERT_EQ(open(id, "/"), Frame::webSocketAccept(id, std::nullopt));
  deliver(Frame::webSocketMessage(id, true, bytes("close:4123")));
  EXPECT_EQ(next(id, 1), Frame::webSocketClose(id, 4123, "bye"));
  ++id;
  ASSERT_EQ(open(id, "/"), Frame::webSocketAccept(id, std::nullopt));
  deliver(Frame::webSocketMessage(id, true, bytes("drop")));
  EXPECT_EQ(next(id, 1), Frame::webSocketClose(id, std::nullopt, std::nullopt));
  ASSERT_TRUE(loop.runUntil([&] { return forwarder->streamCount() == 0; }));
}

TEST_F(BridgeFixture, RefusalsAndMessagesTooBigForOneFrame) {
  EXPECT_EQ(open(1, "/refuse", {"chat.v1"}),
            Frame::webSocketClose(1, 1011, "本地服务器没有接受 WebSocket（HTTP 403）"));
  const Frame rogue = open(2, "/rogue", {"chat.v1"});
  EXPECT_EQ(rogue.kind, Kind::webSocketClose);
  EXPECT_EQ(rogue.code, 1011);
  // An upgrade that breaks the rules never reaches the server.
  const std::size_t upgrades = server.requests().size();
  EXPECT_EQ(open(3, "/x", {}, {{"Bad Header", "x"}}),
            Frame::webSocketClose(3, 1011, std::string(LocalHTTPForwarder::badHeaders)));
  EXPECT_EQ(open(4, "no-slash"),
            Frame::webSocketClose(4, 1011, std::string(LocalHTTPForwarder::badPath)));
  EXPECT_EQ(server.requests().size(), upgrades);

  // 300 KiB from the server cannot travel in one frame: 1009 toward both sides.
  ASSERT_EQ(open(5, "/"), Frame::webSocketAccept(5, std::nullopt));
  deliver(Frame::webSocketMessage(5, true, bytes("big")));
  const Frame closed = next(5, 1);
  EXPECT_EQ(closed.kind, Kind::webSocketClose);
  EXPECT_EQ(closed.code, 1009);
  // The rogue stream was closed toward its server with a protocol error; this one with 1009.
  ASSERT_TRUE(loop.runUntil([&] { return seen->codes().size() == 2; }));
  auto codes = seen->codes();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{1002, 1009}));
  EXPECT_EQ(sink->of(5).size(), 2u);

  // Nothing listens on the port.
  auto nobody = make(1);
  auto done = loop.start(nobody->receive(Frame::webSocketOpen(6, "/", {}, {})));
  ASSERT_TRUE(loop.runUntil([&] { return done->has_value() && sink->ended(6); }));
  EXPECT_EQ(sink->of(6).front(),
            Frame::webSocketClose(
                6, 1011,
                LocalHTTPForwarder::failureMessage(LocalHTTPForwarder::Failure::cannotConnect, 1)));
  auto stopped = loop.start(nobody->shutdown());
  ASSERT_TRUE(loop.runUntil([&] { return stopped->has_value(); }));
}

TEST_F(BridgeFixture, AServerThatStopsReadingIsCutPastTheQueueLimit) {
  ASSERT_EQ(open(1, "/hold"), Frame::webSocketAccept(1, std::nullopt));
  const Bytes piece(LocalWebSocketBridge::maxMessageBytes, 'q');
  // More than the queue and every socket buffer on the way can hold.
  for (int i = 0; i < 200 && sink->of(1).size() == 1; ++i) {
    deliver(Frame::webSocketMessage(1, false, piece));
  }
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(1).size() == 2; }));
  EXPECT_EQ(sink->of(1)[1], Frame::webSocketClose(1, 1011, "发往本地服务器的消息积压超过 16 MiB"));
  ASSERT_TRUE(loop.runUntil([&] { return forwarder->streamCount() == 0; }));
  runReady(loop.context);
  EXPECT_EQ(sink->of(1).size(), 2u);
}

TEST_F(BridgeFixture, AServerThatStopsReadingCannotHoldTheStreamOpen) {
  using namespace std::chrono_literals;
  // Less than the queue's bound, more than the sockets on the way take: the bridge is left
  // writing to a server that reads nothing.
  const Bytes piece(LocalWebSocketBridge::maxMessageBytes, 'q');
  const auto fill = [&](std::int64_t id) {
    for (int i = 0; i < 48; ++i) {
      deliver(Frame::webSocketMessage(id, false, piece));
    }
  };
  // Time passes only while the test waits for the stream to end.
  const auto endsInTime = [&](const std::function<bool()> &ended) {
    return loop.runUntil([&] {
      if (ended()) {
        return true;
      }
      loop.clock->advance(1s);
      return false;
    });
  };

  // The visitor closes: what it sent first still has its chance, but not for ever.
  ASSERT_EQ(open(1, "/hold"), Frame::webSocketAccept(1, std::nullopt));
  fill(1);
  deliver(Frame::webSocketClose(1, 1000, "bye"));
  EXPECT_TRUE(endsInTime([&] { return forwarder->streamCount() == 0; }));
  EXPECT_EQ(sink->of(1).size(), 1u);

  // The tunnel's connection ends: its streams end with it, all within the one grace.
  for (std::int64_t id : {2, 3, 4}) {
    ASSERT_EQ(open(id, "/hold"), Frame::webSocketAccept(id, std::nullopt));
    fill(id);
  }
  const std::size_t sleepers = loop.clock->sleeperCount();
  auto done = loop.start(forwarder->shutdown());
  // Every stream's close is under way before time passes.
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() >= sleepers + 3; }));
  loop.clock->advance(30s);
  EXPECT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  for (std::int64_t id : {2, 3, 4}) {
    EXPECT_EQ(sink->of(id).size(), 1u);
  }
}

TEST_F(BridgeFixture, ShutdownClosesLocalSocketsWith1001Silently) {
  ASSERT_EQ(open(1, "/"), Frame::webSocketAccept(1, std::nullopt));
  ASSERT_EQ(open(2, "/"), Frame::webSocketAccept(2, std::nullopt));
  shutdown();
  ASSERT_TRUE(loop.runUntil([&] { return seen->codes().size() == 2; }));
  EXPECT_EQ(seen->codes(), (std::vector<int>{1001, 1001}));
  EXPECT_EQ(sink->of(1).size(), 1u);
  EXPECT_EQ(sink->of(2).size(), 1u);
  EXPECT_EQ(forwarder->streamCount(), 0u);
  EXPECT_EQ(LocalWebSocketBridge::passableCode(1015), 1000);
  EXPECT_EQ(LocalWebSocketBridge::passableCode(3000), 3000);
}

} // namespace
} // namespace kestro
