// A relay session on a connection that nothing reaches any more ends, and the client connects
// again: a send or ping that fails ends it at once, and on the daemon's own link (a real socket
// on loopback) a relay that answers no ping is let go within the time the link promises to show
// a dead connection, whatever else it still sends. What was written on the dead connection goes
// out again on the next one.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "support/ContextRun.hpp"
#include "support/WebSocketTestServer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class RelayClientDeadLink : public RelayClientFixture {
protected:
  static bool has(const Strings &frames, const std::string &frame) {
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }
};

// However the session learns that its connection is broken, by a result's or an
// acknowledgement's send that fails or by a failed ping, it ends then: the connection is closed
// though its receive still waits, the client connects again, and the results the dead connection
// carried go out again, also once the time after which they would have counted as delivered has
// passed.
TEST_F(RelayClientDeadLink, AFailedSendOrPingEndsTheSessionAndItsResultsGoOutAgain) {
  struct Case {
    const char *name;
    // Makes the first connection fail, 30 s after it opened (when the client also pings).
    std::function<void(FakeWebSocketConnection &)> fail;
  };
  const Case cases[] = {
      {"a result's send",
       [this](FakeWebSocketConnection &connection) {
         connection.refuseSendsWhen([](const std::string &text) {
           return text.find(R"("commandId":"c2")") != std::string::npos;
         });
         connection.deliver(commandFrame(interrupt("c2")));
       }},
      {"an acknowledgement's send",
       [this](FakeWebSocketConnection &connection) {
         connection.refuseSendsWhen([](const std::string &text) {
           return text.find(R"("type":"ack")") != std::string::npos;
         });
         connection.deliver(commandFrame(interrupt("c2")));
       }},
      {"a ping", [](FakeWebSocketConnection &connection) { connection.failPings(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeWebSocketTransport>(clock);
    makeClient(pairedCredentials());
    auto first = transport->acceptNext();
    client->start();
    run();
    ASSERT_EQ(client->state(), State::connected());
    first->deliver(commandFrame(interrupt("c1")));
    run();
    ASSERT_TRUE(has(shape(*first), "commandResult:c1"));
    const auto within = first->deathShownWithin(30s);
    ASSERT_TRUE(within);

    clock->advance(30s - 1ms);
    run();
    c.fail(*first);
    clock->advance(1ms);
    run();
    EXPECT_TRUE(first->isClosed());
    EXPECT_NE(client->state(), State::connected());

    // Past the time after which c1 would count as at the relay on a live connection; the
    // connection's receive ends only now.
    clock->advance(*within);
    run();
    first->breakConnection();
    run();
    auto second = transport->acceptNext();
    clock->advance(1s);
    run();
    const Strings again = shape(*second);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(Strings(again.begin(), again.begin() + 2), (Strings{"ready", "snapshot"}));
    EXPECT_TRUE(has(again, "commandResult:c1"));
    const bool ranC2 = std::any_of(handled.begin(), handled.end(),
                                   [](const Command &command) { return command.id == "c2"; });
    if (ranC2) {
      EXPECT_TRUE(has(again, "commandResult:c2"));
    }
    EXPECT_EQ(transport->attempts().size(), 2u);
    client->stop();
    run();
    handled.clear();
  }
}

// A relay stand-in on loopback for the daemon's own link. The first connection greets the
// client, then misbehaves as its case says, sending what the test gives it; every later one
// reads what the client sends.
class StandInRelay {
public:
  enum class Behaviour { talksButReadsNothing, closesItsReadSide, saysAndReadsNothing };

  explicit StandInRelay(Behaviour behaviour) : behaviour_(behaviour), server_(options()) {}
  ~StandInRelay() { end(); }

  std::string relayURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  bool greeted() const { return greeted_; }
  int connections() const { return server_.connections(); }
  // The frames read on connection `index` (from 0), as RelayClientFixture::shape names them.
  Strings framesOf(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < frames_.size() ? frames_[index] : Strings{};
  }
  // The first connection sends `text` (once it has greeted the client).
  void say(std::string text) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(text));
    changed_.notify_all();
  }
  // Lets the first connection's thread end.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

private:
  WebSocketTestServer::Options options() {
    WebSocketTestServer::Options options;
    options.decide = [](const WebSocketTestServer::Request &) {
      return WebSocketTestServer::Answer::accept({{std::string(ProtocolVersion::header), "3.9"}});
    };
    options.handler = [this](WebSocketTestServer::Session &session) { serve(session); };
    return options;
  }

  void serve(WebSocketTestServer::Session &session) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = frames_.size();
      frames_.emplace_back();
    }
    while (auto message = session.read()) {
      const std::string frame = frameShape(message->bytes);
      {
        std::lock_guard lock(mutex_);
        frames_[index].push_back(frame);
      }
      if (index == 0 && frame == "snapshot") {
        break;
      }
    }
    if (index != 0) {
      return;
    }
    if (behaviour_ == Behaviour::closesItsReadSide) {
      session.shutdownRead();
    }
    greeted_ = true;
    // From here on nothing the client sends is read, so no ping is answered.
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ended_ || !outgoing_.empty(); });
      if (ended_) {
        return;
      }
      std::string text = std::move(outgoing_.front());
      outgoing_.pop_front();
      lock.unlock();
      session.send(text, true);
    }
  }

  static std::string frameShape(const std::string &text) {
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) {
      return "?";
    }
    const std::string type = json.value("type", "");
    if (type != "event" || !json.contains("event")) {
      return type;
    }
    const Json &event = json["event"];
    std::string kind = event.value("kind", "");
    if (event.contains("commandResult")) {
      kind += ":" + event["commandResult"].value("commandId", "");
    }
    return kind;
  }

  Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> outgoing_;
  std::vector<Strings> frames_;
  bool ended_ = false;
  std::atomic<bool> greeted_{false};
  WebSocketTestServer server_;
};

// On the daemon's own link, a relay that goes on sending while it reads nothing (its reader
// stuck, or its read side closed) answers no ping: the session ends within the time the link
// promises to show a dead connection, counted from when it opened, and the client connects
// again and sends the result the relay never read. A relay that says nothing either ends the
// same way.
TEST_F(RelayClientDeadLink, OnTheDaemonsLinkARelayThatAnswersNoPingIsLeftInTime) {
  using Behaviour = StandInRelay::Behaviour;
  struct Case {
    const char *name;
    Behaviour behaviour;
  };
  const Case cases[] = {
      {"talks but reads nothing", Behaviour::talksButReadsNothing},
      {"closes its read side", Behaviour::closesItsReadSide},
      {"says and reads nothing", Behaviour::saysAndReadsNothing},
  };
  auto link = BeastWebSocketTransport::relay();
  link.clock = clock;
  link.usesProxy = false;
  const auto within = BeastWebSocketTransport::deathShownWithin(link, 30s);
  ASSERT_TRUE(within);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StandInRelay relay(c.behaviour);
    RelayCredentials credentials = pairedCredentials();
    credentials.relayURL = relay.relayURL();
    makeClient(credentials, [&](RelayClient::Configuration &configuration) {
      configuration.transport = std::make_shared<BeastWebSocketTransport>(link);
    });
    pairIds.clear();
    client->start();
    ASSERT_TRUE(runUntil(context,
                         [&] { return client->state() == State::connected() && relay.greeted(); }));
    const SteadyTime opened = clock->now();
    relay.say(commandFrame(interrupt("c1")));
    ASSERT_TRUE(runUntil(context, [&] { return !handled.empty(); }));

    // A second at a time; a relay that talks sends a frame each second, which the client reads.
    const bool talks = c.behaviour != Behaviour::saysAndReadsNothing;
    while (client->state() == State::connected() && clock->now() - opened < 2 * *within) {
      clock->advance(1s);
      if (talks) {
        const std::size_t said = pairIds.size() + 1;
        relay.say(hello("relay-pair-" + std::to_string(said)));
        ASSERT_TRUE(runUntil(context, [&] {
          return pairIds.size() == said || client->state() != State::connected();
        }));
      } else {
        run();
      }
    }
    EXPECT_LE(clock->now() - opened, *within) << "held a dead connection";

    // The client connects again, and the result the relay never read goes out again.
    const bool resent = runUntil(context, [&] {
      clock->advance(10ms);
      return relay.connections() >= 2 && has(relay.framesOf(1), "commandResult:c1");
    });
    EXPECT_TRUE(resent);
    const Strings again = relay.framesOf(1);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(Strings(again.begin(), again.begin() + 2), (Strings{"ready", "snapshot"}));
    relay.end();
    awaitHere(context, client->shutdown());
    client.reset();
    clock->cancelSleepers();
    handled.clear();
  }
}

} // namespace
} // namespace kestro::testing
