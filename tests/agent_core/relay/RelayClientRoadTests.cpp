// The relay client's roads against kestro-relay-sim under strain: a thousand commands through
// sixty drops on the daemon's own link in virtual time, and a flood of frames that do not open
// beside the phone's real commands.

#include "agent_core/relay/RelayClientSimFixture.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "platform/MemoryTuning.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "support/ResidentMemory.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = RelayConnectionState;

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
  std::size_t heardMore = 0;
  std::size_t framesHeard = 0;
  std::size_t differing = 0;
  std::vector<std::string> lost;
  for (int n = 0; n < commandCount; ++n) {
    auto heard = phone.results.find(id(n));
    if (heard == phone.results.end()) {
      lost.push_back(id(n));
      continue;
    }
    framesHeard += heard->second.size();
    heardTwice += heard->second.size() == 2 ? 1 : 0;
    heardMore += heard->second.size() > 2 ? 1 : 0;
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
  // The frames the relay lost unread were sent too.
  const std::size_t framesSent = framesHeard + (dropCount / 2) * burst;
  std::cout << "lost " << lost.size() << ", heard twice " << heardTwice << ", more often "
            << heardMore << ", ran twice " << ranTwice << ", sessions " << sessions()
            << ", confirmed before a drop " << confirmedWhileServing << "; result frames sent "
            << framesSent << " for " << commandCount << " commands ("
            << static_cast<double>(framesSent) / commandCount << " a result)\n";
  RecordProperty("resultFramesSent", static_cast<int>(framesSent));
  EXPECT_TRUE(allHeard);
  EXPECT_EQ(lost, std::vector<std::string>{});
  EXPECT_EQ(differing, 0u) << "a repeat differs from the first result";
  EXPECT_EQ(ranTwice, 0) << "a command ran twice";
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(commandCount));
  // Every drop ended a session of its own.
  EXPECT_EQ(sessions(), dropCount + 1);
  // The connections lived long enough for their results to be taken as at the relay, and those
  // are not sent again after the drop: a result goes out again only when it went out within the
  // confirmation's time before a drop, and the connection after it lives long enough.
  EXPECT_GT(confirmedWhileServing, 0u);
  EXPECT_EQ(heardMore, 0u) << "a result went out again on more than one later connection";
  const std::size_t perDrop = static_cast<std::size_t>(*confirmation / perCommand) + 1 + burst;
  EXPECT_LE(heardTwice, dropCount * perDrop);
}

using testing::residentKiB;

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

} // namespace
} // namespace kestro::testing
