/*
 * Drives a tunnel against a scripted transport and a virtual clock, so retry, ping and expiry
 * waits pass only when a test advances the time. The fixture builds the tunnel from an endpoint
 * source, a handler factory and a state observer, which all record into the fixture. A test queues
 * refusals or accepted connections, starts the tunnel and runs the loop until a condition holds. A
 * wait must be registered with the clock before time is advanced to its deadline. Each test leaves
 * its tunnel in an ended state, through a stop or an ending of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/previews/PreviewTunnel.hpp"
#include "async/TaskHandle.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewTunnelTransport.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::bytesAsText;
using testing::FakePreviewTunnelTransport;
using testing::FakeWebSocketConnection;
using State = PreviewTunnel::State;
using Reason = PreviewTunnel::EndReason;
using Frame = PreviewTunnelFrame;

// Stands in for the code that serves a connection. It keeps frames in arrival order and counts
// shutdowns instead of setting a flag, so a second shutdown would show. The sink stays reachable
// so that a test can send through it.
class RecordingHandler : public PreviewTunnelHandler {
public:
  explicit RecordingHandler(std::shared_ptr<PreviewFrameSink> sink) : sink(std::move(sink)) {}

  Awaitable<void> receive(Frame frame) override {
    frames.push_back(std::move(frame));
    co_return;
  }
  Awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }

  std::shared_ptr<PreviewFrameSink> sink;
  std::vector<Frame> frames;
  int shutdowns = 0;
};

// The callbacks given to the tunnel capture this fixture, so the fixture has to outlive a running
// tunnel. The loop is declared first because the transport takes its clock, and members are
// destroyed in reverse order.
struct TunnelFixture : ::testing::Test {
  testing::VirtualTimeLoop loop;
  std::shared_ptr<FakePreviewTunnelTransport> transport =
      std::make_shared<FakePreviewTunnelTransport>(loop.clock);
  // Filled in order of creation: index 0 belongs to the first connection, index 1 to the one after
  // a reconnect.
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  std::vector<State> observed;
  // Handler shutdowns counted when each state was observed.
  std::vector<int> shutdownsAtObservation;
  int endpointCalls = 0;
  // Read on every endpoint call, so a test can set it after the fixture exists and have the source
  // return nothing.
  bool endpointGone = false;
  std::shared_ptr<PreviewTunnel> tunnel;

  void make(WallTime expiresAt) {
    auto endpoint = [this]() -> Awaitable<std::optional<PreviewTunnelEndpoint>> {
      ++endpointCalls;
      if (endpointGone) {
        co_return std::nullopt;
      }
      co_return PreviewTunnelEndpoint{"ws://127.0.0.1:1/agent/previews/pv/tunnel",
                                      {{"Authorization", "Bearer t"}}};
    };
    auto makeHandler = [this](std::shared_ptr<PreviewFrameSink> sink) {
      auto handler = std::make_shared<RecordingHandler>(std::move(sink));
      handlers.push_back(handler);
      return handler;
    };
    auto observer = [this](State state) {
      observed.push_back(state);
      // The sum is taken inside the callback, which shows whether a handler was already shut down
      // when the state was announced, and not merely by the end of the test.
      int shutdowns = 0;
      for (const auto &handler : handlers) {
        shutdowns += handler->shutdowns;
      }
      shutdownsAtObservation.push_back(shutdowns);
    };
    // In the tests below the three durations appear as the ping interval, the first retry delay
    // and the longest retry delay.
    tunnel = PreviewTunnel::create(loop.context.get_executor(), "pv", expiresAt, endpoint,
                                   transport, loop.clock, {30s, 1s, 60s}, makeHandler, observer);
  }
  // A day is far beyond the 183 seconds that the longest retry sequence here takes, so expiry
  // cannot cut it short.
  void make() { make(loop.clock->wallNow() + 24h); }

  void stop() {
    // Waits for the stop to complete, so checks after it see the final state and handler counts.
    auto done = loop.start(tunnel->stop());
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }

  // Seconds between consecutive connection attempts.
  std::vector<long> attemptGaps() {
    std::vector<long> gaps;
    const auto &attempts = transport->base.attempts();
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(attempts[i].at - attempts[i - 1].at)
              .count());
    }
    return gaps;
  }
};

TEST_F(TunnelFixture, FailedAttemptsBackOffUpToTheLimit) {
  make();
  // The refusals alternate between 502 and 500, beginning with 502; both must lead to a retry.
  for (int i = 0; i < 9; ++i) {
    transport->base.refuse(i % 2 ? 500 : 502);
  }
  tunnel->start();
  ASSERT_TRUE(loop.runUntil([&] { return transport->base.attempts().size() == 1; }));
  while (transport->base.attempts().size() < 9) {
    // The retry wait has to be asleep on the clock first; otherwise there would be no deadline to
    // advance to.
    ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 1; }));
    loop.clock->advanceToNextDeadline();
  }
  // Nine attempts give eight gaps. The delay doubles from 1 to 32 seconds, and the next step, 64,
  // is held at 60.
  EXPECT_EQ(attemptGaps(), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(tunnel->state(), State::disconnected());
  EXPECT_EQ(transport->base.attempts()[0].headers.at("Authorization"), "Bearer t");
  stop();
  EXPECT_EQ(tunnel->state(), State::ended(Reason::stopped));
}

TEST_F(TunnelFixture, HandshakeRefusalsAndMissingEndpointEndTheTunnel) {
  struct Case {
    std::optional<int> status; // none: no endpoint
    Reason reason;
  };
  // Unlike the 5xx answers above, these outcomes are final. A missing endpoint ends the tunnel as
  // revoked, just as a 401 does.
  for (const Case &c :
       {Case{401, Reason::revoked}, Case{403, Reason::gone}, Case{404, Reason::gone},
        Case{410, Reason::gone}, Case{std::nullopt, Reason::revoked}}) {
    // All cases share one fixture, so the observed states are cleared and a new transport starts
    // the attempt count at zero.
    observed.clear();
    transport = std::make_shared<FakePreviewTunnelTransport>(loop.clock);
    endpointGone = !c.status;
    if (c.status) {
      transport->base.refuse(*c.status);
    }
    make();
    tunnel->start();
    ASSERT_TRUE(loop.runUntil([&] { return tunnel->state().isEnded(); }));
    EXPECT_EQ(tunnel->state(), State::ended(c.reason)) << c.status.value_or(0);
    // Connecting is announced even when no endpoint comes back, so it does not depend on a
    // connection attempt having been made.
    EXPECT_EQ(observed, (std::vector<State>{State::connecting(), State::ended(c.reason)}));
    EXPECT_EQ(transport->base.attempts().size(), c.status ? 1u : 0u);
  }
}

TEST_F(TunnelFixture, ReplacedEndsAfterTheHandlerIsShutDown) {
  make();
  auto connection = transport->base.acceptNext();
  tunnel->start();
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->isConnected(); }));
  connection->deliver(bytesAsText(Frame::end(7).encoded()));
  connection->deliver("abc"); // not a frame: dropped, the connection stays
  connection->deliver(bytesAsText(Frame::abort(8).encoded()));
  // Three messages were delivered but two frames arrive, so the bad one in the middle was skipped
  // without ending the reading.
  ASSERT_TRUE(loop.runUntil([&] { return handlers[0]->frames.size() == 2; }));
  EXPECT_EQ(handlers[0]->frames, (std::vector<Frame>{Frame::end(7), Frame::abort(8)}));

  connection->closeFromPeer(4000, "replaced");
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->state().isEnded(); }));
  EXPECT_EQ(tunnel->state(), State::ended(Reason::replaced));
  EXPECT_EQ(observed.back(), State::ended(Reason::replaced));
  // The count was already 1 when the ended state was announced, so an observer may rely on the
  // handler being shut down by then.
  EXPECT_EQ(shutdownsAtObservation.back(), 1);
  EXPECT_EQ(handlers[0]->shutdowns, 1);
  EXPECT_TRUE(connection->isClosed());
  // Stopping a tunnel that has already ended must neither shut the handler down again nor replace
  // the recorded reason.
  stop();
  EXPECT_EQ(handlers[0]->shutdowns, 1);
  EXPECT_EQ(tunnel->state(), State::ended(Reason::replaced));
}

TEST_F(TunnelFixture, RevokedCloseEndsAndALostConnectionReconnectsWithANewHandler) {
  make();
  auto first = transport->base.acceptNext();
  tunnel->start();
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->isConnected(); }));
  // 1006 stands for a connection lost without a close frame. It gives no final reason, so the
  // tunnel retries, unlike after 4000 or 4001.
  first->closeFromPeer(1006);
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->state() == State::disconnected(); }));
  EXPECT_EQ(handlers[0]->shutdowns, 1);
  auto second = transport->base.acceptNext();
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(1s));
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->isConnected(); }));
  ASSERT_EQ(handlers.size(), 2u);
  // Each connection gets its own sink, so the first handler does not hold the one that leads to
  // the second connection.
  EXPECT_NE(handlers[0]->sink, handlers[1]->sink);

  // The sink of the current connection sends there; a frame over the limits is refused.
  bool sent = false;
  bool oversized = true;
  // The coroutine uses captures stored in the lambda object, so the lambda needs a name and must
  // live until the coroutine is done.
  auto sends = [&]() -> Awaitable<void> {
    sent = co_await handlers[1]->sink->send(Frame::end(3));
    // One byte above the limit is the smallest payload that has to be refused.
    oversized = co_await handlers[1]->sink->send(
        Frame::data(3, std::vector<std::uint8_t>(Frame::maxPayloadBytes + 1)));
  };
  auto done = loop.start(sends());
  ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  EXPECT_TRUE(sent);
  EXPECT_FALSE(oversized);
  EXPECT_EQ(second->sent(), std::vector<std::string>{bytesAsText(Frame::end(3).encoded())});

  second->closeFromPeer(4001);
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->state().isEnded(); }));
  EXPECT_EQ(tunnel->state(), State::ended(Reason::revoked));
  EXPECT_EQ(handlers[1]->shutdowns, 1);
}

TEST_F(TunnelFixture, PingsOnTheIntervalWhileConnected) {
  make();
  auto connection = transport->base.acceptNext();
  tunnel->start();
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->isConnected(); }));
  // Two intervals of 30 seconds pass, and each brings one ping.
  loop.clock->advance(30s);
  loop.clock->advance(30s);
  ASSERT_TRUE(loop.runUntil([&] { return connection->pings() == 2; }));
  stop();
  EXPECT_EQ(handlers[0]->shutdowns, 1);
  EXPECT_TRUE(connection->isClosed());
}

TEST_F(TunnelFixture, StopBeforeStartAndStartAfterExpiry) {
  make();
  std::optional<State> settled;
  auto wait = [&]() -> Awaitable<void> { settled = co_await tunnel->waitUntilSettled(5s); };
  loop.start(wait());
  // Lets the waiter suspend before the stop, so it is the stop that has to wake it, not a state it
  // finds on entry.
  runReady(loop.context);
  stop();
  ASSERT_TRUE(loop.runUntil([&] { return settled.has_value(); }));
  EXPECT_EQ(*settled, State::ended(Reason::stopped));
  EXPECT_EQ(observed, std::vector<State>{State::ended(Reason::stopped)});
  // A start after a stop has no effect: the endpoint source is not even asked.
  tunnel->start();
  runReady(loop.context);
  EXPECT_EQ(endpointCalls, 0);

  observed.clear();
  make(loop.clock->wallNow() - 1s);
  tunnel->start();
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->state().isEnded(); }));
  EXPECT_EQ(observed, std::vector<State>{State::ended(Reason::expired)});
  EXPECT_EQ(endpointCalls, 0);
}

TEST_F(TunnelFixture, BackOffNeverWaitsPastExpiry) {
  // Attempts fall at 0 and 1 second. The next delay of 2 seconds ends exactly at the expiry, so
  // the tunnel expires there instead of trying a third time.
  make(loop.clock->wallNow() + 3s);
  transport->base.refuse(500);
  transport->base.refuse(500);
  tunnel->start();
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(1s));
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(2s));
  loop.clock->advance(2s);
  ASSERT_TRUE(loop.runUntil([&] { return tunnel->state().isEnded(); }));
  EXPECT_EQ(tunnel->state(), State::ended(Reason::expired));
  EXPECT_EQ(transport->base.attempts().size(), 2u);
}

TEST_F(TunnelFixture, SettleWaitersTimeOutOrWakeTogether) {
  make();
  transport->base.refuse(500);
  tunnel->start();
  std::optional<State> timedOut;
  auto waitShort = [&]() -> Awaitable<void> { timedOut = co_await tunnel->waitUntilSettled(5s); };
  loop.start(waitShort());
  // Attempts at 0 and 1 s are refused; the one at 3 s waits for an answer when the 5 s end.
  transport->base.refuse(500);
  // The retry delays and the waiter's 5 seconds sleep on the same clock. Going to the nearest
  // deadline each time visits 1, 3 and 5 seconds.
  while (!timedOut) {
    ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() >= 1 || timedOut; }));
    if (!timedOut) {
      loop.clock->advanceToNextDeadline();
    }
  }
  // A timeout returns the state of that moment. The waiter also slept through the disconnected
  // spells between attempts, so those do not count as settled.
  EXPECT_EQ(*timedOut, State::connecting());
  EXPECT_EQ(transport->base.attempts().size(), 3u);

  std::optional<State> a, b;
  // The clock does not move again, so these 600 seconds cannot run out; only a change of state can
  // wake the two waiters.
  auto waitA = [&]() -> Awaitable<void> { a = co_await tunnel->waitUntilSettled(600s); };
  auto waitB = [&]() -> Awaitable<void> { b = co_await tunnel->waitUntilSettled(600s); };
  loop.start(waitA());
  loop.start(waitB());
  runReady(loop.context);
  EXPECT_FALSE(a || b);
  // This answers the third attempt, which is still pending, so no further time has to pass.
  transport->base.acceptNext();
  ASSERT_TRUE(loop.runUntil([&] { return a && b; }));
  EXPECT_EQ(*a, State::connected());
  EXPECT_EQ(*b, State::connected());
  stop();
}

} // namespace
} // namespace kestro
