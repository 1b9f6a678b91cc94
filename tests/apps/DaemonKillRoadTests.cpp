// The daemon killed with SIGKILL at random points while the phone streams commands, and started
// again each time: every command the phone sent gets one answer, no task starts twice, a start
// whose prompt reached the agent is answered with its task, every data file still parses and no
// temporary file is left. The phone listens on a WebSocket of its
// own that lives across the daemon's deaths and collects every command result it hears.

#include "apps/DaemonFixture.hpp"
#include "async/Clock.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "common/PhoneState.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>

namespace kestro::daemon_e2e {
namespace {

// Every command result the phone's WebSocket carries, by command id, in arrival order.
class PhoneResultLog {
public:
  PhoneResultLog(testing::LoopThread &loop, const sim::PhoneState &phone)
      : loop_(loop), phone_(phone) {
    auto listen = [this]() -> Awaitable<void> {
      try {
        co_await run();
      } catch (const std::exception &) {
      }
      ended_.set_value();
    };
    boost::asio::co_spawn(loop_.context(), std::move(listen), boost::asio::detached);
  }
  // Closes the connection and waits until the listener has seen it end: a listener still waiting
  // for a message when the loop stops would be left behind with everything it holds.
  ~PhoneResultLog() {
    loop_.run([this] {
      if (connection_) {
        connection_->close();
      }
    });
    ended_.get_future().wait();
  }

  bool listening() {
    std::lock_guard guard(lock_);
    return listening_;
  }
  std::map<std::string, std::vector<CommandResult>> results() {
    std::lock_guard guard(lock_);
    return results_;
  }

private:
  Awaitable<void> run() {
    sim::PhoneRelayAPI api(phone_.relayURL);
    BeastWebSocketTransport transport(Clock::system());
    const sim::ClientCredentials credentials{phone_.pairId, phone_.clientToken};
    connection_ =
        co_await transport.connect(api.eventsURL(), sim::PhoneRelayAPI::headers(credentials));
    {
      std::lock_guard guard(lock_);
      listening_ = true;
    }
    PairSealer sealer(phone_.pairKey, Sealer::randomNonce);
    for (;;) {
      std::string text;
      try {
        text = co_await connection_->receiveText();
      } catch (const std::exception &) {
        co_return;
      }
      const Json json = Json::parse(text, nullptr, false);
      if (!json.is_object() || json.value("type", "") != "event") {
        continue;
      }
      Event event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
      if (event.kind == Event::Kind::commandResult && event.commandResult) {
        std::lock_guard guard(lock_);
        results_[event.commandResult->commandId].push_back(*event.commandResult);
      }
    }
  }

  testing::LoopThread &loop_;
  sim::PhoneState phone_;
  std::shared_ptr<WebSocketConnection> connection_;
  std::mutex lock_;
  bool listening_ = false;
  std::map<std::string, std::vector<CommandResult>> results_;
  std::promise<void> ended_;
};

class DaemonKillRoad : public DaemonAcp {
protected:
  std::optional<int> daemonProcess() { return InstanceLock::probe(support / "daemon.lock").pid; }

  void killDaemon() {
    const auto pid = daemonProcess();
    ASSERT_TRUE(pid && *pid > 0);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(
        testing::eventually([&] { return !InstanceLock::probe(support / "daemon.lock").held; }));
    ASSERT_TRUE(testing::eventually([&] { return ::kill(*pid, 0) != 0; }));
  }

  // The phone's command number `n`: every fifth one starts a task on the fake agent, the
  // others ask about a task that does not exist (a quick failure).
  json roadCommand(int n) const {
    const std::string id = "road-" + std::to_string(n);
    if (n % 5 == 0) {
      return {{"id", id},
              {"kind", "startTask"},
              {"startTask",
               {{"source", "acp"},
                {"connectorId", "fake"},
                {"projectPath", project.string()},
                {"prompt", "prompt-" + std::to_string(n) + "."}}}};
    }
    return {{"id", id},
            {"kind", "fetchMessages"},
            {"fetchMessages", {{"taskId", "acp:fake:missing-" + std::to_string(n)}}}};
  }
};

TEST_F(DaemonKillRoad, KilledAtRandomPointsTheDaemonAnswersEveryCommandOnceAndStartsNoTaskTwice) {
  constexpr int commandCount = 200;
  constexpr int killCount = 10;
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok"));

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<int> killPoints;
  while (static_cast<int>(killPoints.size()) < killCount) {
    killPoints.insert(std::uniform_int_distribution<int>(5, commandCount - 5)(random));
  }

  const sim::PhoneState phoneState = *sim::PhoneState::load(phone);
  testing::LoopThread loop;
  PhoneResultLog heard(loop, phoneState);
  ASSERT_TRUE(testing::eventually([&] { return heard.listening(); }));
  sim::PhoneRelayAPI api(phoneState.relayURL);
  const sim::ClientCredentials credentials{phoneState.pairId, phoneState.clientToken};
  PairSealer sealer(phoneState.pairKey, Sealer::randomNonce);

  std::vector<std::string> sent;
  for (int n = 0; n < commandCount; ++n) {
    json input = roadCommand(n);
    input["createdAt"] = ProtocolJSON::timestamp(std::chrono::system_clock::now());
    input["agentId"] = phoneState.agentIds.front();
    const Command command = ProtocolJSON::decodeValue<Command>(input);
    testing::awaitOn(loop,
                     api.postCommand(SealedCommand::seal(command, sealer.content), credentials));
    sent.push_back(command.id);
    if (!killPoints.contains(n)) {
      continue;
    }
    // A random point: at once, with commands just delivered, or once the daemon has answered
    // all but a few of them.
    const std::size_t unanswered = std::uniform_int_distribution<std::size_t>(0, 6)(random);
    if (unanswered < 4) {
      ASSERT_TRUE(
          testing::eventually([&] { return heard.results().size() + unanswered >= sent.size(); },
                              std::chrono::seconds(60)));
    }
    ASSERT_NO_FATAL_FAILURE(killDaemon());
    ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  }

  const bool allAnswered = testing::eventually(
      [&] { return heard.results().size() >= sent.size(); }, std::chrono::seconds(120));
  const auto results = heard.results();
  std::size_t answered = 0;
  std::size_t repeated = 0;
  for (const auto &id : sent) {
    SCOPED_TRACE(id);
    auto found = results.find(id);
    if (found == results.end()) {
      continue;
    }
    ++answered;
    // One answer: a result heard again (sent once more after a kill) is the same result.
    for (const auto &again : found->second) {
      EXPECT_EQ(again, found->second.front());
    }
    repeated += found->second.size() - 1;
  }
  std::cout << "[ figure ] commands answered / sent: " << answered << " / " << sent.size() << " ("
            << repeated << " results heard twice, " << killCount << " kills)" << std::endl;
  RecordProperty("answered", static_cast<int>(answered));
  RecordProperty("sent", static_cast<int>(sent.size()));
  EXPECT_TRUE(allAnswered);
  EXPECT_EQ(answered, sent.size());

  // No task started twice: each prompt reached the agent in one session at most. A start whose
  // prompt reached the agent is answered with that session's task, whenever the kill came.
  std::map<std::string, int> sessionsByPrompt;
  const std::regex prompt("prompt-([0-9]+)\\.");
  for (const auto &entry : std::filesystem::directory_iterator(dir / "agent-state")) {
    const std::string text = testing::readFile(entry.path());
    const std::string taskId = "acp:fake:" + entry.path().stem().string();
    std::set<std::string> prompts;
    for (std::sregex_iterator it(text.begin(), text.end(), prompt), end; it != end; ++it) {
      if (prompts.insert(it->str()).second) {
        const auto found = results.find("road-" + (*it)[1].str());
        ASSERT_NE(found, results.end()) << it->str();
        EXPECT_TRUE(found->second.front().ok) << it->str();
        EXPECT_EQ(found->second.front().taskId, taskId) << it->str();
      }
    }
    for (const auto &seen : prompts) {
      ++sessionsByPrompt[seen];
    }
  }
  EXPECT_FALSE(sessionsByPrompt.empty());
  for (const auto &[seen, sessions] : sessionsByPrompt) {
    EXPECT_EQ(sessions, 1) << seen;
  }

  // Every data file parses and no temporary file is left.
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  for (const auto &entry : std::filesystem::recursive_directory_iterator(support)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp")) << entry.path();
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      EXPECT_TRUE(json::accept(testing::readFile(entry.path()))) << entry.path();
    }
  }
}

} // namespace
} // namespace kestro::daemon_e2e
