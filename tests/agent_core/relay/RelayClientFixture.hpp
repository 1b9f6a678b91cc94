/*
 * Builds a RelayClient whose surroundings are all fields of the fixture: some feed it (the
 * snapshot, the gates, the jitter factor) and others record what it reports (states, pair ids,
 * keys, commands). A test scripts the transport, calls makeClient, starts the client and then
 * calls run() or advances the clock, since nothing moves on its own. The closures read the feeding
 * fields when they are called, so changing one later still takes effect. The transport and clock
 * are handed over inside makeClient, so a new transport must be assigned before that call.
 */
#pragma once

// A relay client on a fake transport in virtual time: the test plays the relay through
// FakeWebSocketConnection and reads what the client sent as a list of short descriptions.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_core/relay/RelayClient.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeWebSocketTransport.hpp"

namespace kestro {
// GoogleTest finds PrintTo through the namespace of the argument, so it has to stand in kestro and
// not in kestro::testing. With it a failed comparison prints state names instead of raw bytes.
inline void PrintTo(const RelayConnectionState &state, std::ostream *out) {
  *out << logName(state);
}
} // namespace kestro

namespace kestro::testing {

class RelayClientFixture : public ::testing::Test {
protected:
  void TearDown() override {
    if (client) {
      // The client's closures hold a pointer to this fixture. Stopping it and running what is
      // ready lets its coroutines end while the fields they use still exist.
      client->stop();
      runReady(context);
    }
  }

  // These hold a pair key and no offer key, so a client using them becomes connected without
  // waiting for a hello. Tests of the key envelope remove the pair key first.
  RelayCredentials pairedCredentials() const {
    return RelayCredentials{"https://relay.example.com", "agent-1",   "token-1", "pair-1",
                            pairKey.base64url(),         std::nullopt};
  }

  // A client with the fixture's closures; `adjust` changes the configuration first.
  std::shared_ptr<RelayClient>
  makeClient(RelayCredentials credentials,
             std::function<void(RelayClient::Configuration &)> adjust = {}) {
    // A test may call this several times, once for each case. The previous client is stopped and
    // run to rest before its event queue is replaced.
    if (client) {
      client->stop();
      run();
    }
    // Each client gets a queue of its own, so events for it must be pushed after makeClient;
    // earlier ones stay behind in the old queue.
    events = AsyncQueue<Event>::unbounded();
    RelayClient::Configuration c;
    c.credentials = std::move(credentials);
    c.transport = transport;
    c.snapshotProvider = [this]() -> Awaitable<Snapshot> {
      // This gate is not cleared when used, unlike the command gate below, so it stays set for
      // later snapshots until the test changes it.
      if (snapshotGate) {
        auto gate = *snapshotGate;
        co_return co_await gate.value();
      }
      co_return nextSnapshot;
    };
    c.commandHandler = [this](Command command) -> Awaitable<CommandResult> {
      // Recorded before the gate, so the size of handled counts commands that have started, not
      // those that have finished.
      handled.push_back(command);
      if (handledHook) {
        handledHook(command);
      }
      if (commandGate) {
        auto gate = *commandGate;
        // Cleared before the wait, so the gate holds exactly one command and a second that starts
        // meanwhile runs straight through. The local copy is what the handler goes on waiting for.
        commandGate.reset();
        co_await gate.value();
      }
      co_return resultFor(command.id);
    };
    c.events = [this] {
      ++eventSubscriptions;
      return events;
    };
    c.stateObserver = [this](const RelayConnectionState &state) { states.push_back(state); };
    c.onPairId = [this](const std::string &pairId) { pairIds.push_back(pairId); };
    c.onPairKey = [this](const PairKey &key) { adoptedKeys.push_back(key); };
    c.clock = clock;
    // The range asked for is only recorded; the answer is the fixed factor, which makes delays
    // exact. With 1.5 a base delay of 2s becomes 3s.
    c.jitter = [this](double low, double high) {
      jitterRanges.emplace_back(low, high);
      return factor;
    };
    // Runs after the defaults are filled in, so a test can replace any of them, closures included.
    if (adjust) {
      adjust(c);
    }
    client = RelayClient::make(context.get_executor(), std::move(c));
    return client;
  }

  // The finish time is fixed, so two results for the same id compare equal wherever they were
  // made.
  static CommandResult resultFor(const std::string &commandId) {
    CommandResult result;
    result.commandId = commandId;
    result.ok = true;
    result.finishedAt = "2024-05-01T09:30:00Z";
    return result;
  }

  static Event resultEvent(const std::string &commandId) {
    return Event::makeCommandResult(resultFor(commandId));
  }

  static TaskRecord task(const std::string &id) {
    TaskRecord record;
    record.id = id;
    record.agentId = "agent-1";
    record.title = "Refactor the parser";
    record.startedAt = "2024-05-01T09:30:00Z";
    record.updatedAt = "2024-05-01T09:30:00Z";
    return record;
  }

  static Snapshot snapshotNamed(const std::string &name) {
    Snapshot snapshot;
    AgentInfo agent;
    agent.agentId = "agent-1";
    agent.name = name;
    snapshot.agents.push_back(agent);
    snapshot.generatedAt = "2024-05-01T09:30:00Z";
    return snapshot;
  }

  static Command interrupt(const std::string &id) {
    return Command::makeInterrupt(Command::Interrupt{"task-1"}, "2024-05-01T09:30:00Z", id,
                                  "agent-1");
  }

  // A command frame sealed with `key` (the pair key by default).
  std::string commandFrame(const Command &command, std::optional<PairKey> key = {}) const {
    PairSealer sealer(key.value_or(pairKey), Sealer::fixtureNonce);
    RelayFrame frame;
    frame.command = SealedCommand::seal(command, sealer.content);
    return ProtocolJSON::encode(frame);
  }

  static std::string hello(const std::string &pairId,
                           std::optional<KeyEnvelope> envelope = std::nullopt) {
    RelayHelloFrame frame;
    frame.pairId = pairId;
    frame.keyEnvelope = std::move(envelope);
    return ProtocolJSON::encode(frame);
  }

  // An event frame the client sent, opened with `key` (the pair key by default).
  Event openEvent(const std::string &text, std::optional<PairKey> key = {}) const {
    PairSealer sealer(key.value_or(pairKey), Sealer::randomNonce);
    return ProtocolJSON::decode<AgentFrame>(text).event.open(sealer);
  }

  // Each frame sent: "ready", "ack:<id>" for each id acknowledged, or the event kind with the
  // result's id or task's id.
  static std::vector<std::string> shape(const FakeWebSocketConnection &connection) {
    // Works on the frames as sent, without a key, because the kind and the ids stand outside the
    // sealed part. An event with neither a result nor a task, such as taskRemoved, gives its bare
    // kind.
    std::vector<std::string> out;
    for (const auto &text : connection.sent()) {
      Json json = ProtocolJSON::parse(text);
      const std::string type = json.value("type", "");
      if (type == "ack") {
        for (const auto &id : json["commandIds"]) {
          out.push_back("ack:" + id.get<std::string>());
        }
      } else if (type == "event") {
        const Json &event = json["event"];
        std::string kind = event["kind"].get<std::string>();
        if (event.contains("commandResult")) {
          kind += ":" + event["commandResult"]["commandId"].get<std::string>();
        } else if (event.contains("task")) {
          kind += ":" + event["task"]["id"].get<std::string>();
        }
        out.push_back(kind);
      } else {
        out.push_back(type);
      }
    }
    return out;
  }

  // The sent frame that entry `at` of `shape` comes from: an acknowledgement frame gives one
  // entry for each of its ids.
  static const std::string &sentFrameAt(const FakeWebSocketConnection &connection,
                                        std::size_t at) {
    // Keeps a running total that must count exactly as shape does. For ready, an acknowledgement
    // of two ids and a snapshot the totals are 1, 3 and 4, so entry 2 gives the acknowledgement
    // and entry 3 the snapshot.
    std::size_t entries = 0;
    for (const auto &text : connection.sent()) {
      const Json json = ProtocolJSON::parse(text);
      entries += json.value("type", "") == "ack" ? json["commandIds"].size() : 1;
      if (at < entries) {
        return text;
      }
    }
    throw std::out_of_range("no sent frame holds that entry");
  }

  void run() { runReady(context); }
  // Hands the client a value to send, as the host's tasks do.
  void send(Event event) {
    // Detached, because the client may keep the value until its snapshot is out; the caller gets
    // control back either way.
    spawnDetached(context.get_executor(), client->send(std::move(event)), "test send");
    run();
  }

  using State = RelayConnectionState;
  using Problem = ProtocolIncompatibility::Case;

  // Declared first and so destroyed last, after the clock, transport and client that were built on
  // it.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<FakeWebSocketTransport> transport =
      std::make_shared<FakeWebSocketTransport>(clock);
  PairKey pairKey = PairKey::random();
  AsyncQueue<Event> events = AsyncQueue<Event>::unbounded();
  Snapshot nextSnapshot = snapshotNamed("Studio computer");
  std::optional<OneShot<Snapshot>> snapshotGate;
  std::optional<OneShot<void>> commandGate;
  // Called as each command starts to run.
  std::function<void(const Command &)> handledHook;
  double factor = 1.0;

  std::shared_ptr<RelayClient> client;
  std::vector<RelayConnectionState> states;
  std::vector<std::string> pairIds;
  std::vector<PairKey> adoptedKeys;
  std::vector<Command> handled;
  std::vector<std::pair<double, double>> jitterRanges;
  int eventSubscriptions = 0;
};

} // namespace kestro::testing
