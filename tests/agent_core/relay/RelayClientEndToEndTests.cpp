// The relay client against kestro-relay-sim on loopback with the real clock: pairing, commands,
// the outbox across a reconnect, and the relay's refusals and close codes. Only events are
// awaited; the intervals are short so that retries come quickly.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "agent_core/relay/RelayClient.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "platform/MemoryTuning.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = RelayConnectionState;

class RelayClientAgainstSim : public ::testing::Test {
protected:
  void TearDown() override {
    if (client) {
      client->stop();
      awaitHere(context, client->shutdown());
    }
  }

  std::shared_ptr<RelayClient> start(RelayCredentials credentials) {
    RelayClient::Configuration c;
    c.credentials = std::move(credentials);
    c.commandJournalURL = journalFile;
    c.transport = linkSettings ? std::make_shared<BeastWebSocketTransport>(*linkSettings)
                               : std::make_shared<BeastWebSocketTransport>(Clock::system());
    c.snapshotProvider = [this]() -> Awaitable<Snapshot> {
      ++snapshotsMade;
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
    c.initialBackoff = 20ms;
    c.maxBackoff = 100ms;
    c.awaitingClaimRetryInterval = 20ms;
    c.clock = clientClock;
    client = RelayClient::make(context.get_executor(), std::move(c));
    client->start();
    return client;
  }

  bool reaches(const State &state) {
    return runUntil(context, [&] { return client->state() == state; });
  }

  json agentState() {
    const json state = simState(context, relay.url());
    for (const auto &agent : state["agents"]) {
      if (agent["agentId"] == client->credentials().agentId) {
        return agent;
      }
    }
    return json::object();
  }

  std::vector<std::string> eventKinds() {
    return agentState().value("eventKinds", std::vector<std::string>{});
  }

  // Waits until the relay has seen the event kinds `tail` last, in this order.
  bool relayEndsWith(const std::vector<std::string> &tail) {
    return runUntil(context, [&] {
      auto kinds = eventKinds();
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
  std::vector<std::string> handled;
};

TEST_F(RelayClientAgainstSim, APhoneClaimingTheOfferHandsTheWaitingClientItsPairKey) {
  std::string code;
  auto offered = registered(context, api, &code);
  start(offered);
  ASSERT_TRUE(reaches(State::awaitingClaim()));

  auto phone = claim(context, relay.url(), code, offered, pairKey);
  ASSERT_TRUE(reaches(State::connected()));
  EXPECT_EQ(states,
            (std::vector<State>{State::connecting(), State::awaitingClaim(), State::connected()}));
  EXPECT_EQ(adoptedKeys, std::vector<PairKey>{pairKey});
  EXPECT_EQ(pairIds, std::vector<std::string>{phone.pairId});
  EXPECT_EQ(client->credentials().key(), pairKey);
  EXPECT_FALSE(client->credentials().offerKey);

  // The snapshot the phone fetches opens with the pair key and names the computer.
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  sim::PhoneRelayAPI phoneAPI(relay.url());
  auto sealed = awaitHere(context, phoneAPI.snapshot(0, phone));
  ASSERT_TRUE(sealed);
  PairSealer sealer(pairKey, Sealer::randomNonce);
  auto snapshot = sealed->open(sealer.content);
  ASSERT_FALSE(snapshot.agents.empty());
  EXPECT_EQ(snapshot.agents[0].name, "Studio computer");
  EXPECT_EQ(relayStatusText(client->state(), true), "已连接 Relay");
}

TEST_F(RelayClientAgainstSim, ADuplicatedCommandRunsOnceAndItsResultReachesThePhone) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  simControl(context, relay.url(), {{"duplicateCommands", true}});

  postCommand(computer, "cmd-1");
  ASSERT_TRUE(relayEndsWith({"commandResult"}));
  ASSERT_TRUE(runUntil(context, [&] {
    const json state = simState(context, relay.url());
    return std::count(state["ackedCommandIds"].begin(), state["ackedCommandIds"].end(), "cmd-1") ==
           2;
  }));
  EXPECT_EQ(handled, std::vector<std::string>{"cmd-1"});

  sim::PhoneRelayAPI phone(relay.url());
  auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
  PairSealer sealer(pairKey, Sealer::randomNonce);
  auto opened = snapshot->open(sealer.content);
  ASSERT_EQ(opened.recentResults.size(), 1u);
  EXPECT_EQ(opened.recentResults[0].commandId, "cmd-1");
  EXPECT_TRUE(opened.recentResults[0].ok);
}

TEST_F(RelayClientAgainstSim, ResultsLostWithTheConnectionRightAfterABurstReachThePhone) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  // The burst's results sit in the connection's buffers, unread, when it dies.
  constexpr std::size_t burst = 5;
  holdCommands = true;
  for (std::size_t n = 0; n < burst; ++n) {
    postCommand(computer, "cmd-" + std::to_string(n));
  }
  ASSERT_TRUE(runUntil(context, [&] { return heldCommands.size() == burst; }));
  simControl(context, relay.url(), {{"loseAgentResults", burst}});
  for (const auto &held : heldCommands) {
    held.resume();
  }

  sim::PhoneRelayAPI phone(relay.url());
  PairSealer sealer(pairKey, Sealer::randomNonce);
  std::set<std::string> reached;
  ASSERT_TRUE(runUntil(context, [&] {
    auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
    reached.clear();
    if (snapshot) {
      for (const auto &result : snapshot->open(sealer.content).recentResults) {
        reached.insert(result.commandId);
      }
    }
    return reached.size() == burst;
  })) << reached.size();
  EXPECT_EQ(handled.size(), burst) << "none ran twice";
}

// The phone's own WebSocket to the relay: every command result it carries, by command id.
class PhoneResultListener {
public:
  PhoneResultListener(boost::asio::io_context &context, const sim::ClientCredentials &phone,
                      const std::string &relayURL, const PairKey &pairKey)
      : context_(context) {
    auto listen = [this, phone, relayURL, pairKey]() -> Awaitable<void> {
      try {
        BeastWebSocketTransport transport(Clock::system());
        const std::string url = sim::PhoneRelayAPI(relayURL).eventsURL();
        const WebSocketHeaders headers = sim::PhoneRelayAPI::headers(phone);
        connection_ = co_await transport.connect(url, headers);
        PairSealer sealer(pairKey, Sealer::randomNonce);
        for (;;) {
          const std::string text = co_await connection_->receiveText();
          const auto json = nlohmann::json::parse(text, nullptr, false);
          if (!json.is_object() || json.value("type", "") != "event") {
            continue;
          }
          Event event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
          if (event.kind == Event::Kind::commandResult && event.commandResult) {
            results[event.commandResult->commandId].push_back(*event.commandResult);
          }
        }
      } catch (const std::exception &) {
      }
      ended_ = true;
    };
    boost::asio::co_spawn(context_, std::move(listen), boost::asio::detached);
    runUntil(context_, [this] { return connection_ != nullptr || ended_; });
  }
  ~PhoneResultListener() {
    if (connection_) {
      connection_->close();
    }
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
    auto tick = [clock = clock, ended = ended, step, &context]() -> Awaitable<void> {
      boost::asio::steady_timer timer(context);
      while (!*ended) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        clock->advance(step);
      }
    };
    boost::asio::co_spawn(context, std::move(tick), boost::asio::detached);
  }
  ~RunningVirtualTime() { *ended = true; }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

// A result counts as at the relay only once its connection has outlived it by what the link
// takes to show a dead connection: a frame from the relay proves nothing of the results written
// before it arrived (a command can cross a result on the wire), and a drop must not discard one
// the relay never read. On the daemon's own link settings, in virtual time that passes that
// confirmation for most of the commands between two drops.
TEST_F(RelayClientAgainstSim, ThroughSixtyDropsInAThousandCommandsEveryResultReachesThePhone) {
  TempDir dir{"kestro-relay-drops"};
  journalFile = dir / "relay-commands.json";
  RunningVirtualTime time(context, 10ms);
  clientClock = time.clock;
  linkSettings = BeastWebSocketTransport::relay();
  linkSettings->clock = time.clock;
  const Duration perCommand = 6s;
  const auto confirmation =
      BeastWebSocketTransport::deathShownWithin(*linkSettings, std::chrono::seconds(30));
  ASSERT_TRUE(confirmation);
  ASSERT_LT(*confirmation, 8 * perCommand);
  std::size_t confirmedWhileServing = 0;
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  PhoneResultListener phone(context, computer.phone, relay.url(), pairKey);

  constexpr int commandCount = 1000;
  constexpr int dropCount = 60;
  constexpr std::size_t burst = 5;
  const auto id = [](int n) { return "cmd-" + std::to_string(n); };
  const auto sessions = [&] {
    return std::count(states.begin(), states.end(), State::connected());
  };
  int drops = 0;
  for (int n = 0; n < commandCount;) {
    // A drop every sixteen commands, on a connection that is up; every other one comes right
    // after a burst of results, which the relay loses unread.
    if (drops < dropCount && n >= 8 + drops * 16) {
      // The session the last drop ended has been followed by a new one.
      ASSERT_TRUE(runUntil(
          context, [&] { return client->state() == State::connected() && sessions() > drops; }));
      // What this session's results the relay is known to have.
      const auto journal = RelayCommandJournal::open(context.get_executor(), *journalFile,
                                                     computer.credentials.agentId, time.clock);
      for (int k = std::max(0, n - 8); k < n; ++k) {
        const auto *entry = journal->find(id(k));
        confirmedWhileServing += entry && entry->delivered ? 1 : 0;
      }
      if (drops % 2 == 0) {
        postCommand(computer, id(n++));
        simControl(context, relay.url(), {{"dropAgents", json::object()}});
      } else {
        holdCommands = true;
        for (std::size_t b = 0; b < burst; ++b) {
          postCommand(computer, id(n++));
        }
        // Held: the burst, and any command before it still on its way to the handler.
        ASSERT_TRUE(
            runUntil(context, [&] { return handled.size() == static_cast<std::size_t>(n); }));
        holdCommands = false;
        simControl(context, relay.url(), {{"loseAgentResults", heldCommands.size()}});
        for (const auto &held : heldCommands) {
          held.resume();
        }
        heldCommands.clear();
      }
      ++drops;
      continue;
    }
    postCommand(computer, id(n));
    // Time passes once the result is out, while the session serves.
    ASSERT_TRUE(runUntil(context, [&] { return phone.results.count(id(n)) != 0; })) << id(n);
    ++n;
    time.clock->advance(perCommand);
  }

  const bool allHeard = runUntil(
      context, [&] { return phone.results.size() == static_cast<std::size_t>(commandCount); });
  std::size_t heardTwice = 0;
  std::size_t differing = 0;
  std::vector<std::string> lost;
  for (int n = 0; n < commandCount; ++n) {
    auto heard = phone.results.find(id(n));
    if (heard == phone.results.end()) {
      lost.push_back(id(n));
      continue;
    }
    heardTwice += heard->second.size() > 1 ? 1 : 0;
    for (const auto &result : heard->second) {
      differing += result == heard->second.front() ? 0 : 1;
    }
  }
  std::map<std::string, int> runs;
  for (const auto &command : handled) {
    ++runs[command];
  }
  const auto ranTwice =
      std::count_if(runs.begin(), runs.end(), [](auto &r) { return r.second > 1; });
  std::cout << "lost " << lost.size() << ", heard twice " << heardTwice << ", ran twice "
            << ranTwice << ", sessions " << sessions() << ", confirmed before a drop "
            << confirmedWhileServing << "\n";
  EXPECT_TRUE(allHeard);
  EXPECT_EQ(lost, std::vector<std::string>{});
  EXPECT_EQ(differing, 0u) << "a repeat differs from the first result";
  EXPECT_EQ(ranTwice, 0) << "a command ran twice";
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(commandCount));
  // Every drop ended a session of its own.
  EXPECT_EQ(sessions(), dropCount + 1);
  // The connections lived long enough for their results to be taken as at the relay, and those
  // are not sent again after the drop.
  EXPECT_GT(confirmedWhileServing, 0u);
  EXPECT_LT(heardTwice, static_cast<std::size_t>(commandCount) / 2);
}

// The resident memory of this process, in KiB.
std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
    }
  }
  return 0;
}

// A relay without the key pushes 10,000 frames that do not open while the phone keeps sending
// real commands: every real one runs once and is answered, no made-up answer waits beside real
// results, and the figures (how long a real command took behind the flood, the memory) are
// printed.
TEST_F(RelayClientAgainstSim, AFloodOfFramesThatDoNotOpenNeitherStallsNorCrowdsOutThePhone) {
  TempDir dir{"kestro-relay-flood"};
  journalFile = dir / "relay-commands.json";
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  PhoneResultListener phone(context, computer.phone, relay.url(), pairKey);
  postCommand(computer, "warm-up");
  ASSERT_TRUE(runUntil(context, [&] { return phone.results.count("warm-up") == 1; }));
  MemoryTuning::releaseFreeMemory();
  const std::size_t before = residentKiB();

  // One frame sealed under another key; the relay numbers each copy's id.
  PairSealer stranger(PairKey::random(), Sealer::randomNonce);
  RelayFrame junk;
  junk.command = SealedCommand::seal(Command::makeInterrupt(Command::Interrupt{"task-1"},
                                                            "2024-05-01T09:30:00Z", "junk-{n}",
                                                            computer.credentials.agentId),
                                     stranger.content);
  const std::string junkText = ProtocolJSON::encode(junk);
  constexpr int rounds = 20;
  constexpr int perRound = 500;
  std::vector<double> waits;
  std::size_t peak = before;
  for (int round = 0; round < rounds; ++round) {
    simControl(
        context, relay.url(),
        {{"sendToAgents", {{"text", junkText}, {"count", perRound}, {"first", round * perRound}}}});
    const std::string id = "real-" + std::to_string(round);
    const auto posted = std::chrono::steady_clock::now();
    postCommand(computer, id);
    ASSERT_TRUE(runUntil(context, [&] { return phone.results.count(id) == 1; })) << id;
    waits.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted)
            .count());
    peak = std::max(peak, residentKiB());
  }
  // The flood is acknowledged to its end.
  ASSERT_TRUE(runUntil(context, [&] {
    const json acked = simState(context, relay.url()).value("ackedCommandIds", json::array());
    const json last = "junk-" + std::to_string(rounds * perRound - 1);
    return std::find(acked.begin(), acked.end(), last) != acked.end();
  }));
  awaitHere(context, client->shutdown());
  MemoryTuning::releaseFreeMemory();
  const std::size_t after = residentKiB();

  std::map<std::string, int> runs;
  for (const auto &command : handled) {
    ++runs[command];
  }
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(rounds + 1));
  for (const auto &[id, times] : runs) {
    EXPECT_EQ(times, 1) << id;
    ASSERT_EQ(phone.results[id].size(), 1u) << id;
    EXPECT_TRUE(phone.results[id].front().ok) << id;
  }
  for (const auto &result : client->pendingResults()) {
    EXPECT_FALSE(result.commandId.starts_with("junk-")) << "a made-up answer waits in the outbox";
  }
  std::sort(waits.begin(), waits.end());
  std::cout << "flood of " << rounds * perRound << " frames: a real command behind " << perRound
            << " of them answered in " << waits[waits.size() / 2] << " ms (median), "
            << waits.back() << " ms (slowest); resident " << before << " KiB before, " << peak
            << " KiB at most, " << after << " KiB after\n";
}

TEST_F(RelayClientAgainstSim, AResultFinishedWhileDisconnectedFollowsTheNextSnapshot) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));

  commandGate.emplace();
  auto finishCommand = *commandGate;
  postCommand(computer, "cmd-1");
  ASSERT_TRUE(runUntil(context, [&] { return handled.size() == 1; }));

  // The relay drops the session and refuses new ones until told otherwise.
  simControl(context, relay.url(), {{"refuseHandshake", {{"status", 503}}}});
  simControl(context, relay.url(), {{"dropAgents", json::object()}});
  ASSERT_TRUE(reaches(State::disconnected()));
  finishCommand.resume();
  ASSERT_TRUE(runUntil(context, [&] { return client->pendingResults().size() == 1; }));

  // The next session's snapshot is held up; an event that comes meanwhile waits behind it.
  snapshotGate.emplace();
  auto finishSnapshot = *snapshotGate;
  const int snapshotsBefore = snapshotsMade;
  simControl(context, relay.url(), {{"reset", true}});
  ASSERT_TRUE(runUntil(context, [&] { return snapshotsMade > snapshotsBefore; }));
  TaskRecord task;
  task.id = "task-1";
  task.agentId = computer.credentials.agentId;
  task.startedAt = task.updatedAt = "2024-05-01T09:30:00Z";
  events.push(Event::makeTaskUpdated(task));
  runReady(context); // the forwarding hands it to the client, which holds it
  finishSnapshot.resume();

  ASSERT_TRUE(relayEndsWith({"snapshot", "commandResult", "taskUpdated"}));
  EXPECT_TRUE(client->pendingResults().empty());
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(RelayClientAgainstSim, MalformedCommandsAreAnsweredOnceAndNotDeliveredAgain) {
  auto computer = pairedComputer(context, api, pairKey);
  start(computer.credentials);
  ASSERT_TRUE(reaches(State::connected()));
  ASSERT_TRUE(relayEndsWith({"snapshot"}));
  const std::string agentId = computer.credentials.agentId;
  const std::string createdAt = "2024-05-01T09:30:00Z";
  auto envelope = [&](const std::string &id, const std::string &rest) {
    return R"({"id":")" + id + R"(","createdAt":")" + createdAt + R"(","agentId":")" + agentId +
           "\"," + rest;
  };
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char *id;
    std::string plaintext;      // sealed under the command's own context
    std::optional<PairKey> key; // another key than the pair's
    const char *answer;         // a part of the failure text
  } cases[] = {
      {"m-not-json", "this is not JSON", {}, "读不懂"},
      {"m-truncated",
       envelope("m-truncated", R"("kind":"interrupt","interrupt":{"taskId":"ta)"),
       {},
       "读不懂"},
      {"m-unknown-kind",
       envelope("m-unknown-kind", R"("kind":"teleport","teleport":{}})"),
       {},
       "版本太旧，不认识这条命令（teleport）"},
      {"m-wrong-types",
       envelope("m-wrong-types", R"("kind":"interrupt","interrupt":{"taskId":42}})"),
       {},
       "读不懂"},
      {"m-id-mismatch",
       envelope("m-someone-else", R"("kind":"interrupt","interrupt":{"taskId":"t"}})"),
       {},
       "对不上"},
      {"m-not-utf8",
       envelope("m-not-utf8", "\"kind\":\"interrupt\",\"interrupt\":{\"taskId\":\"\xff\xfe\"}}"),
       {},
       "读不懂"},
      {"m-deep",
       envelope("m-deep", R"("kind":"interrupt","interrupt":{"taskId":)" + deep + "}}"),
       {},
       "读不懂"},
      {"m-other-key", envelope("m-other-key", R"("kind":"interrupt","interrupt":{"taskId":"t"}})"),
       PairKey::random(), "解不开"},
  };

  ::testing::internal::CaptureStderr();
  // Frames the relay itself garbles: one whose fields have the wrong types still names its id;
  // one that is not JSON names nothing and is logged once however often it comes.
  const std::string garbled = R"({"type":"command","command":{"id":"m-frame","agentId":7}})";
  const std::string cut = R"({"type":"command","command":{"id":"m-cut")";
  simControl(context, relay.url(), {{"sendToAgents", {{"text", garbled}}}});
  simControl(context, relay.url(), {{"sendToAgents", {{"text", cut}}}});
  simControl(context, relay.url(), {{"sendToAgents", {{"text", cut}}}});
  sim::PhoneRelayAPI phone(relay.url());
  for (const auto &c : cases) {
    Sealer content(c.key.value_or(pairKey), PairKey::Purpose::content, Sealer::randomNonce);
    SealedCommand sealed{
        c.id, agentId, createdAt,
        content.seal(std::string_view(c.plaintext), SealingContext::command(agentId, c.id))};
    awaitHere(context, phone.postCommand(sealed, computer.phone));
  }

  auto answers = [&] {
    std::map<std::string, CommandResult> byId;
    auto snapshot = awaitHere(context, phone.snapshot(0, computer.phone));
    if (snapshot) {
      PairSealer sealer(pairKey, Sealer::randomNonce);
      for (const auto &result : snapshot->open(sealer.content).recentResults) {
        byId[result.commandId] = result;
      }
    }
    return byId;
  };
  auto ackCount = [&](const json &state, const std::string &id) {
    return std::count(state["ackedCommandIds"].begin(), state["ackedCommandIds"].end(), id);
  };
  ASSERT_TRUE(runUntil(context, [&] {
    const json state = simState(context, relay.url());
    return answers().size() == std::size(cases) + 1 &&
           std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case &c) { return ackCount(state, c.id) == 1; });
  })) << simState(context, relay.url()).dump();
  const std::string logged = ::testing::internal::GetCapturedStderr();

  auto answered = answers();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(answered.contains(c.id));
    EXPECT_FALSE(answered[c.id].ok);
    EXPECT_NE(answered[c.id].error.value_or("").find(c.answer), std::string::npos)
        << answered[c.id].error.value_or("");
  }
  EXPECT_NE(answered["m-frame"].error.value_or("").find("格式不对"), std::string::npos);
  EXPECT_TRUE(handled.empty());
  const auto first = logged.find("收到读不懂的消息");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("收到读不懂的消息", first + 1), std::string::npos) << logged;

  // A new session: the relay holds none of them any more, so none comes again.
  json state = simState(context, relay.url());
  EXPECT_TRUE(agentState()["unackedCommandIds"].empty()) << state.dump();
  const int sessions = snapshotsMade;
  const auto kindsBefore = eventKinds().size();
  simControl(context, relay.url(), {{"dropAgents", json::object()}});
  ASSERT_TRUE(runUntil(context, [&] { return snapshotsMade > sessions; }));
  // The snapshot, and the answers the relay was not yet seen to have, once more.
  ASSERT_TRUE(runUntil(context, [&] {
    return client->pendingResults().empty() && eventKinds().size() > kindsBefore;
  }));
  state = simState(context, relay.url());
  for (const auto &c : cases) {
    EXPECT_EQ(ackCount(state, c.id), 1) << c.id;
  }
  EXPECT_TRUE(handled.empty());
}

TEST_F(RelayClientAgainstSim, RefusalsAndCloseCodesGiveTheirStatesAndTexts) {
  auto computer = pairedComputer(context, api, pairKey);
  struct Case {
    const char *name;
    json before; // applied before the client starts
    json after;  // applied once it is connected
    State expected;
    const char *text;
  } cases[] = {
      {"401", {{"refuseHandshake", {{"status", 401}}}}, nullptr, State::revoked(), "未配对"},
      {"409",
       {{"refuseHandshake", {{"status", 409}}}},
       nullptr,
       State::awaitingClaim(),
       "等待手机扫码…"},
      {"412",
       {{"refuseHandshake", {{"status", 412}}}},
       nullptr,
       State::incompatible(ProtocolIncompatibility::Case::appOutdated),
       "Kestro 版本太旧，请更新后再连接"},
      {"no version",
       {{"versionHeader", false}},
       nullptr,
       State::incompatible(ProtocolIncompatibility::Case::relayOutdated),
       "Relay 版本太旧，请升级 Relay 后再连接"},
      {"4000",
       nullptr,
       {{"closeAgents", {{"code", 4000}}}},
       State::replaced(),
       "另一个 Agent 实例已接管，本实例已停止"},
      {"4001", nullptr, {{"closeAgents", {{"code", 4001}}}}, State::revoked(), "未配对"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.is_null()) {
      simControl(context, relay.url(), c.before);
    }
    start(computer.credentials);
    if (!c.after.is_null()) {
      ASSERT_TRUE(reaches(State::connected()));
      simControl(context, relay.url(), c.after);
    }
    ASSERT_TRUE(reaches(c.expected)) << logName(client->state());
    EXPECT_EQ(relayStatusText(client->state(), true), c.text);
    client->stop();
    awaitHere(context, client->shutdown());
    simControl(context, relay.url(), {{"reset", true}});
  }
}

} // namespace
} // namespace kestro::testing
