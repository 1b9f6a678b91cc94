// The daemon's command results while the relay is away: the relay goes away (new connections
// refused, the daemon's dropped) right after the daemon took sixty slow starts, which finish
// meanwhile; when it comes back every result reaches the phone, none run twice and none are
// lost, also when the daemon is killed with SIGKILL while the relay is away and started again.

#include "apps/DaemonFixture.hpp"
#include "apps/PhoneWatch.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "common/PhoneState.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::daemon_e2e {
namespace {

class DaemonOutboxRoad : public DaemonAcp {
protected:
  // Sixty by default, which keeps the suite's time down and is still more than a count of fifty
  // results would keep; KESTRO_TEST_AWAY_STARTS runs the road with more.
  const int startCount = [] {
    const char *value = std::getenv("KESTRO_TEST_AWAY_STARTS");
    const int count = value != nullptr ? std::atoi(value) : 0;
    return count > 60 ? count : 60;
  }();

  static std::string id(int n) { return "away-" + std::to_string(n); }

  // The phone seals a start on the fake agent with the prompt "prompt-<n>." and posts it.
  void post(testing::LoopThread &loop, const sim::PhoneState &phone, int n) {
    const json input = {{"id", id(n)},
                        {"kind", "startTask"},
                        {"createdAt", ProtocolJSON::timestamp(std::chrono::system_clock::now())},
                        {"agentId", phone.agentIds.front()},
                        {"startTask",
                         {{"source", "acp"},
                          {"connectorId", "fake"},
                          {"projectPath", project.string()},
                          {"prompt", "prompt-" + std::to_string(n) + "."}}}};
    const Command command = ProtocolJSON::decodeValue<Command>(input);
    PairSealer sealer(phone.pairKey, Sealer::randomNonce);
    sim::PhoneRelayAPI api(phone.relayURL);
    const sim::ClientCredentials credentials{phone.pairId, phone.clientToken};
    const SealedCommand sealed = SealedCommand::seal(command, sealer.content);
    testing::awaitOn(loop, api.postCommand(sealed, credentials));
  }

  // The relay refuses the daemon's new connections and drops the one it has, or takes them
  // again.
  void relayAway(testing::LoopThread &loop) {
    testing::relayControl(loop, relay.url(),
                          {{"refuseHandshake", {{"socket", "agent"}, {"status", 503}}},
                           {"dropAgents", json::object()}});
  }
  void relayBack(testing::LoopThread &loop) { testing::relayControl(loop, relay.url(), {{"reset", true}}); }

  // The starts the daemon's command journal holds, and those it holds an answer for.
  struct OnDisk {
    std::size_t recorded = 0;
    std::size_t answered = 0;
  };
  OnDisk onDisk() const {
    std::set<std::string> recorded;
    std::set<std::string> answered;
    std::error_code ec;
    const auto file = support / "relay-commands.jsonl";
    if (!std::filesystem::exists(file, ec)) {
      return {};
    }
    std::istringstream lines(testing::readFile(file));
    for (std::string line; std::getline(lines, line);) {
      const json change = json::parse(line, nullptr, false);
      if (!change.is_object() || !change.contains("id") || !change["id"].is_string()) {
        continue;
      }
      const std::string id = change["id"].get<std::string>();
      if (!id.starts_with("away-")) {
        continue;
      }
      recorded.insert(id);
      const std::string op = change.value("op", "");
      if (op == "answer" || (op == "entry" && change.value("answered", false))) {
        answered.insert(id);
      }
    }
    return {recorded.size(), answered.size()};
  }

  // Every command result the phone heard, by command id.
  static std::map<std::string, std::vector<json>> resultsHeard(const PhoneWatch &watch) {
    std::map<std::string, std::vector<json>> heard;
    for (const auto &event : watch.events()) {
      if (event.value("kind", "") == "commandResult" && event.contains("commandResult")) {
        heard[event["commandResult"].value("commandId", "")].push_back(event["commandResult"]);
      }
    }
    return heard;
  }

  // How many sessions of the fake agent each prompt reached.
  std::map<std::string, int> promptSessions() const {
    std::map<std::string, int> sessions;
    const std::regex prompt("prompt-[0-9]+\\.");
    for (const auto &entry : std::filesystem::directory_iterator(dir / "agent-state")) {
      const std::string text = testing::readFile(entry.path());
      std::set<std::string> seen;
      for (std::sregex_iterator it(text.begin(), text.end(), prompt), end; it != end; ++it) {
        seen.insert(it->str());
      }
      for (const auto &one : seen) {
        ++sessions[one];
      }
    }
    return sessions;
  }

  // Starts the daemon on a slow disk, has it take the sixty starts and the relay go away as
  // soon as they are acknowledged; returns once the daemon has answered them all on disk, with
  // how many results the phone heard before the relay went.
  std::size_t startsFinishWhileTheRelayIsAway(testing::LoopThread &loop, PhoneWatch &watch,
                                              const sim::PhoneState &phone) {
    // The relay takes the starts while the daemon is not connected, and hands them over at once
    // when it is.
    relayAway(loop);
    EXPECT_TRUE(testing::eventually([&] { return status()["connection"] != "connected"; },
                                    std::chrono::seconds(60)));
    for (int n = 0; n < startCount; ++n) {
      post(loop, phone, n);
    }
    relayBack(loop);
    // On a slow disk a start the daemon took is still far from its answer. The relay goes
    // once the daemon holds them all; those it had not acknowledged yet it hands over again
    // when it is back, and the daemon must not run them a second time.
    EXPECT_TRUE(testing::eventually(
        [&] { return onDisk().recorded == static_cast<std::size_t>(startCount); },
        std::chrono::seconds(60)));
    relayAway(loop);
    const std::size_t heardBefore = resultsHeard(watch).size();
    EXPECT_TRUE(testing::eventually(
        [&] { return onDisk().answered == static_cast<std::size_t>(startCount); },
        std::chrono::seconds(120)));
    return heardBefore;
  }

  void expectEveryStartAnsweredOnceRunOnce(const PhoneWatch &watch, std::size_t heardBefore,
                                           const char *road) {
    const bool allHeard = testing::eventually(
        [&] { return resultsHeard(watch).size() >= static_cast<std::size_t>(startCount); },
        std::chrono::seconds(180));
    const auto heard = resultsHeard(watch);
    std::size_t repeated = 0;
    std::size_t ok = 0;
    for (int n = 0; n < startCount; ++n) {
      SCOPED_TRACE(id(n));
      const auto found = heard.find(id(n));
      if (found == heard.end()) {
        ADD_FAILURE() << "never heard";
        continue;
      }
      for (const auto &again : found->second) {
        EXPECT_EQ(again, found->second.front()) << "two different answers";
      }
      repeated += found->second.size() - 1;
      ok += found->second.front().value("ok", false) ? 1 : 0;
    }
    std::cout << "[ figure ] " << road << ": " << heard.size() << " of " << startCount
              << " starts heard (" << startCount - static_cast<int>(heardBefore)
              << " finished while the relay was away; " << ok << " ok, " << repeated
              << " heard again)" << std::endl;
    EXPECT_TRUE(allHeard);
    // More results than a count of fifty frames would have kept waited for the relay.
    EXPECT_GT(startCount - static_cast<int>(heardBefore), 50) << "too few finished while away";
    for (const auto &[prompt, sessions] : promptSessions()) {
      EXPECT_EQ(sessions, 1) << prompt << " ran twice";
    }
  }

  void SetUp() override {
    DaemonAcp::SetUp();
    environment["LD_PRELOAD"] = testing::builtProgram("slow_sync.so").string();
    environment["KESTRO_TEST_SYNC_DELAY_MS"] = "50";
    environment["KESTRO_TEST_SYNC_NOTE"] = (dir / "sync-note").string();
  }
};

TEST_F(DaemonOutboxRoad, SixtyStartsFinishedWhileTheRelayWasAwayAllReachThePhone) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok", std::chrono::seconds(60)));
  PhoneWatch watch(environment, phone, dir.path());
  const sim::PhoneState phoneState = *sim::PhoneState::load(phone);
  testing::LoopThread loop;
  const std::size_t heardBefore = startsFinishWhileTheRelayIsAway(loop, watch, phoneState);
  relayBack(loop);
  expectEveryStartAnsweredOnceRunOnce(watch, heardBefore, "relay away");
}

TEST_F(DaemonOutboxRoad, KilledWhileTheRelayIsAwayTheDaemonAnswersEveryFinishedStartWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok", std::chrono::seconds(60)));
  PhoneWatch watch(environment, phone, dir.path());
  const sim::PhoneState phoneState = *sim::PhoneState::load(phone);
  testing::LoopThread loop;
  const std::size_t heardBefore = startsFinishWhileTheRelayIsAway(loop, watch, phoneState);
  const auto pid = InstanceLock::probe(support / "daemon.lock").pid;
  ASSERT_TRUE(pid && *pid > 0);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(
      testing::eventually([&] { return !InstanceLock::probe(support / "daemon.lock").held; }));
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  relayBack(loop);
  expectEveryStartAnsweredOnceRunOnce(watch, heardBefore, "killed while the relay was away");
}

} // namespace
} // namespace kestro::daemon_e2e
