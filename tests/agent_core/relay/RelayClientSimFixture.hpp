/*
 * Drives a real client against a relay process from one io_context, which the test itself runs by
 * waiting in runUntil or awaitHere. A command posted by postCommand goes sealed through the relay
 * to the handler set up in start(), which notes it in handled and makes a result, and the phone's
 * listener collects that result by command id. The fixture's callbacks and the listener's
 * coroutine hold a plain `this`, so each owner ends that work before its members go. The ticking
 * clock shares its state with its coroutine instead.
 */
#pragma once

// The relay client against kestro-relay-sim on loopback: a fixture that pairs a computer and
// plays its phone, the phone's own WebSocket to the relay, and virtual time that runs on while
// the test waits.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/relay/RelayClient.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {

class RelayClientAgainstSim : public ::testing::Test {
protected:
  using State = RelayConnectionState;
  void TearDown() override {
    if (client) {
      client->stop();
      awaitHere(context, client->shutdown());
    }
  }

  // The journal, clock and link settings are read once here, so a test sets them before the call.
  // The gates and holdCommands are read each time a callback runs and can change while the client
  // serves.
  std::shared_ptr<RelayClient> start(RelayCredentials credentials) {
    RelayClient::Configuration c;
    c.credentials = std::move(credentials);
    c.commandJournalURL = journalFile;
    c.transport = linkSettings ? std::make_shared<BeastWebSocketTransport>(*linkSettings)
                               : std::make_shared<BeastWebSocketTransport>(Clock::system());
    c.snapshotProvider = [this]() -> Awaitable<Snapshot> {
      ++snapshotsMade;
      // The gate is taken out before the wait, so it holds back one snapshot and the next passes
      // freely.
      if (snapshotGate) {
        auto gate = *snapshotGate;
        snapshotGate.reset();
        co_await gate.value();
      }
      Snapshot snapshot;
      AgentInfo agent;
      agent.agentId = client->credentials().agentId;
      agent.name = "Studio computer";
      snapshot.agents.push_back(agent);
      snapshot.generatedAt = "2024-05-01T09:30:00Z";
      co_return snapshot;
    };
    c.commandHandler = [this](Command command) -> Awaitable<CommandResult> {
      // Noted before any wait, so handled counts commands that reached the handler, not finished
      // ones; a test can wait for a held burst by its size.
      handled.push_back(command.id);
      if (holdCommands) {
        OneShot<void> held;
        heldCommands.push_back(held);
        co_await held.value();
      }
      if (commandGate) {
        auto gate = *commandGate;
        commandGate.reset();
        co_await gate.value();
      }
      // The run number is read after the waits, so commands let go together can share one: five
      // held until handled has 29 entries can all carry run-29.
      CommandResult result;
      result.commandId = command.id;
      result.ok = true;
      // Which run made it, so that a result made again would not pass for a repeat.
      result.taskId = "run-" + std::to_string(handled.size());
      result.finishedAt = "2024-05-01T09:31:00Z";
      co_return result;
    };
    c.events = [this] { return events; };
    c.stateObserver = [this](const State &state) { states.push_back(state); };
    c.onPairId = [this](const std::string &pairId) { pairIds.push_back(pairId); };
    c.onPairKey = [this](const PairKey &key) { adoptedKeys.push_back(key); };
    c.initialBackoff = std::chrono::milliseconds(20);
    c.maxBackoff = std::chrono::milliseconds(100);
    c.awaitingClaimRetryInterval = std::chrono::milliseconds(20);
    c.clock = clientClock;
    client = RelayClient::make(context.get_executor(), std::move(c));
    // The client is assigned before it starts because the snapshot provider reads
    // client->credentials().
    client->start();
    return client;
  }

  // Looks at the current state only, so right after a drop it can still be true for the old
  // session; count the entries in states to tell sessions apart.
  bool reaches(const State &state) {
    return runUntil(context, [&] { return client->state() == state; });
  }

  // Asks the relay afresh on each call. An agent the relay does not list gives an empty object,
  // from which eventKinds() makes an empty list.
  nlohmann::json agentState() {
    const nlohmann::json state = simState(context, relay.url());
    for (const auto &agent : state["agents"]) {
      if (agent["agentId"] == client->credentials().agentId) {
        return agent;
      }
    }
    return nlohmann::json::object();
  }

  std::vector<std::string> eventKinds() {
    return agentState().value("eventKinds", std::vector<std::string>{});
  }

  // Waits until the relay has seen the event kinds `tail` last, in this order.
  bool relayEndsWith(const std::vector<std::string> &tail) {
    return runUntil(context, [&] {
      auto kinds = eventKinds();
      // The size check comes first, since stepping back further than the list is long would leave
      // its bounds.
      return kinds.size() >= tail.size() &&
             std::equal(tail.begin(), tail.end(), kinds.end() - tail.size());
    });
  }

  // The phone seals a command to this computer and posts it.
  void postCommand(const PairedComputer &computer, const std::string &id) {
    auto command = Command::makeInterrupt(Command::Interrupt{"task-1"}, "2024-05-01T09:30:00Z", id,
                                          computer.credentials.agentId);
    PairSealer sealer(pairKey, Sealer::randomNonce);
    sim::PhoneRelayAPI phone(relay.url());
    awaitHere(context,
              phone.postCommand(SealedCommand::seal(command, sealer.content), computer.phone));
  }

  // Declared ahead of api, whose initializer needs the relay's URL, and so destroyed after
  // everything below.
  RelaySimProcess relay;
  boost::asio::io_context context;
  RelayAPI api{relay.url(), std::make_shared<BeastHTTPClient>(Clock::system())};
  PairKey pairKey = PairKey::random();
  AsyncQueue<Event> events = AsyncQueue<Event>::unbounded();
  std::optional<std::filesystem::path> journalFile;
  // The client's clock, and its transport's settings (else the defaults on the real clock).
  std::shared_ptr<Clock> clientClock = Clock::system();
  std::optional<BeastWebSocketTransport::Settings> linkSettings;
  std::optional<OneShot<void>> snapshotGate;
  std::optional<OneShot<void>> commandGate;
  // Every command waits until the test resumes it.
  bool holdCommands = false;
  std::vector<OneShot<void>> heldCommands;
  int snapshotsMade = 0;

  std::shared_ptr<RelayClient> client;
  std::vector<State> states;
  std::vector<std::string> pairIds;
  std::vector<PairKey> adoptedKeys;
  // Ids in order of arrival with repeats kept, so a command that ran twice appears twice.
  std::vector<std::string> handled;
};

// The phone's own WebSocket to the relay: every command result it carries, by command id.
class PhoneResultListener {
public:
  PhoneResultListener(boost::asio::io_context &context, const sim::ClientCredentials &phone,
                      const std::string &relayURL, const PairKey &pairKey)
      : context_(context) {
    // Credentials, URL and key are captured by value because the coroutine runs on after the
    // constructor's arguments may be gone.
    auto listen = [this, phone, relayURL, pairKey]() -> Awaitable<void> {
      try {
        // On the real clock even when the client runs on virtual time, so advancing that time does
        // not age the phone's link.
        BeastWebSocketTransport transport(Clock::system());
        const std::string url = sim::PhoneRelayAPI(relayURL).eventsURL();
        const WebSocketHeaders headers = sim::PhoneRelayAPI::headers(phone);
        connection_ = co_await transport.connect(url, headers);
        PairSealer sealer(pairKey, Sealer::randomNonce);
        for (;;) {
          const std::string text = co_await connection_->receiveText();
          // Parsing without exceptions turns malformed text into a value that is no object, which
          // is skipped rather than ending the loop.
          const auto json = nlohmann::json::parse(text, nullptr, false);
          if (!json.is_object() || json.value("type", "") != "event") {
            continue;
          }
          Event event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
          if (event.kind == Event::Kind::commandResult && event.commandResult) {
            // Appended, not replaced: a result sent again after a drop leaves two entries under
            // its id.
            results[event.commandResult->commandId].push_back(*event.commandResult);
          }
        }
      } catch (const std::exception &) {
      }
      // Reached after a failed connect as well as after a broken receive, so neither wait on it
      // hangs for those.
      ended_ = true;
    };
    boost::asio::co_spawn(context_, std::move(listen), boost::asio::detached);
    runUntil(context_, [this] { return connection_ != nullptr || ended_; });
  }
  ~PhoneResultListener() {
    if (connection_) {
      connection_->close();
    }
    // The coroutine still writes to this object until it ends, so the destructor runs the context
    // until then.
    runUntil(context_, [this] { return ended_; });
  }

  std::map<std::string, std::vector<CommandResult>> results;

private:
  boost::asio::io_context &context_;
  std::shared_ptr<WebSocketConnection> connection_;
  bool ended_ = false;
};

// Virtual time for the client and its link, moved on a little every millisecond the test runs
// and as far as the test says.
struct RunningVirtualTime {
  RunningVirtualTime(boost::asio::io_context &context, Duration step) {
    // Clock and flag are captured as shared pointers, so a last tick after this object is gone
    // still finds them.
    auto tick = [clock = clock, ended = ended, step, &context]() -> Awaitable<void> {
      boost::asio::steady_timer timer(context);
      while (!*ended) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // With a step of 10 ms, 6 s of virtual time takes 600 ticks, and ticks come only while the
        // context runs.
        clock->advance(step);
      }
    };
    boost::asio::co_spawn(context, std::move(tick), boost::asio::detached);
  }
  // Does not wait for the coroutine, which sees the flag at its next check; after that the clock
  // moves only when advanced by hand.
  ~RunningVirtualTime() { *ended = true; }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

} // namespace kestro::testing
