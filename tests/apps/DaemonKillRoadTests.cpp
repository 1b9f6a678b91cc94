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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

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

// The phone's side of a road: it seals its commands and posts them to the relay.
class PhoneSender {
public:
  explicit PhoneSender(const sim::PhoneState &phone)
      : phone_(phone), api_(phone.relayURL), credentials_{phone.pairId, phone.clientToken},
        sealer_(phone.pairKey, Sealer::randomNonce) {}

  // Posts the command `input` (its id and kind) and returns its id.
  std::string post(testing::LoopThread &loop, json input) {
    input["createdAt"] = ProtocolJSON::timestamp(std::chrono::system_clock::now());
    input["agentId"] = phone_.agentIds.front();
    const Command command = ProtocolJSON::decodeValue<Command>(input);
    testing::awaitOn(loop,
                     api_.postCommand(SealedCommand::seal(command, sealer_.content), credentials_));
    return command.id;
  }

private:
  sim::PhoneState phone_;
  sim::PhoneRelayAPI api_;
  sim::ClientCredentials credentials_;
  PairSealer sealer_;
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

  // A start on the fake agent with the prompt "prompt-<n>.".
  json startCommand(const std::string &id, int n) const {
    return {{"id", id},
            {"kind", "startTask"},
            {"startTask",
             {{"source", "acp"},
              {"connectorId", "fake"},
              {"projectPath", project.string()},
              {"prompt", "prompt-" + std::to_string(n) + "."}}}};
  }

  // Each prompt the fake agent took ("prompt-<n>.") with the task ids of the sessions it came in.
  std::map<std::string, std::set<std::string>> promptsTaken() const {
    std::map<std::string, std::set<std::string>> taken;
    const std::regex prompt("prompt-[0-9]+\\.");
    for (const auto &entry : std::filesystem::directory_iterator(dir / "agent-state")) {
      const std::string text = testing::readFile(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), prompt), end; it != end; ++it) {
        taken[it->str()].insert("acp:fake:" + entry.path().stem().string());
      }
    }
    return taken;
  }

  // The phone's command number `n`: every fifth one starts a task on the fake agent, the
  // others ask about a task that does not exist (a quick failure).
  json roadCommand(int n) const {
    const std::string id = "road-" + std::to_string(n);
    if (n % 5 == 0) {
      return startCommand(id, n);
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
  PhoneSender sender(phoneState);

  std::vector<std::string> sent;
  for (int n = 0; n < commandCount; ++n) {
    sent.push_back(sender.post(loop, roadCommand(n)));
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
  // prompt reached the agent is answered with that session's task, whenever the kill came,
  // unless the kill fell between the prompt's hand-over and the journal's mark of it: then the
  // start is answered as cut by the restart (never ok for a prompt that did not go).
  std::map<std::string, int> sessionsByPrompt;
  std::size_t cutAfterHandOver = 0;
  const std::regex prompt("prompt-([0-9]+)\\.");
  for (const auto &entry : std::filesystem::directory_iterator(dir / "agent-state")) {
    const std::string text = testing::readFile(entry.path());
    const std::string taskId = "acp:fake:" + entry.path().stem().string();
    std::set<std::string> prompts;
    for (std::sregex_iterator it(text.begin(), text.end(), prompt), end; it != end; ++it) {
      if (prompts.insert(it->str()).second) {
        const auto found = results.find("road-" + (*it)[1].str());
        ASSERT_NE(found, results.end()) << it->str();
        const auto &answer = found->second.front();
        if (!answer.ok) {
          ++cutAfterHandOver;
          EXPECT_EQ(answer.error, "电脑上的 Kestro 重启了，这条命令没有完成") << it->str();
          continue;
        }
        EXPECT_EQ(answer.taskId, taskId) << it->str();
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
  std::cout << "[ figure ] prompts that reached the agent: " << sessionsByPrompt.size()
            << ", of them answered as cut after their hand-over: " << cutAfterHandOver
            << std::endl;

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

// Each sync of the daemon made slow, the daemon killed at a random point of a start, once per
// start: a start answered ok names a task the phone's snapshot holds and its prompt reached the
// agent; one cut before its prompt went is answered as not done, and a task it had made reads
// cut with its prompt; no prompt runs twice.
TEST_F(DaemonKillRoad, KilledInsideStartsOnASlowDiskEveryStartAnsweredOkHasATaskThePhoneFinds) {
  constexpr int roundCount = 16;
  const std::filesystem::path syncNote = dir / "sync-note";
  environment["LD_PRELOAD"] = testing::builtProgram("slow_sync.so").string();
  environment["KESTRO_TEST_SYNC_DELAY_MS"] = "200";
  environment["KESTRO_TEST_SYNC_NOTE"] = syncNote.string();
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok", std::chrono::seconds(60)));
  // The daemon is the program whose syncs are slow.
  const std::optional<int> daemon = daemonProcess();
  ASSERT_TRUE(daemon);
  auto syncsSlowed = [&](int pid) {
    std::istringstream lines(testing::readFile(syncNote));
    for (std::string line; std::getline(lines, line);) {
      if (line == std::to_string(pid)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] { return syncsSlowed(*daemon); }));

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const sim::PhoneState phoneState = *sim::PhoneState::load(phone);
  testing::LoopThread loop;
  PhoneResultLog heard(loop, phoneState);
  ASSERT_TRUE(testing::eventually([&] { return heard.listening(); }));
  PhoneSender sender(phoneState);
  auto answered = [&](const std::string &id) { return heard.results().contains(id); };

  // One start run whole: the kills are spread over a little more than the time it takes.
  std::vector<std::string> starts;
  const auto began = std::chrono::steady_clock::now();
  starts.push_back(sender.post(loop, startCommand("slow-0", 0)));
  ASSERT_TRUE(
      testing::eventually([&] { return answered(starts.back()); }, std::chrono::seconds(60)));
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  std::size_t cut = 0;
  for (int n = 1; n <= roundCount; ++n) {
    starts.push_back(sender.post(loop, startCommand("slow-" + std::to_string(n), n)));
    // The kill point, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<long>(0, span.count() * 3 / 2)(random)));
    cut += answered(starts.back()) ? 0 : 1;
    ASSERT_NO_FATAL_FAILURE(killDaemon());
    ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
    ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; },
                                    std::chrono::seconds(60)));
  }
  ASSERT_TRUE(
      testing::eventually([&] { return std::all_of(starts.begin(), starts.end(), answered); },
                          std::chrono::seconds(120)));

  const auto results = heard.results();
  const auto taken = promptsTaken();
  std::map<std::string, std::string> okTasks; // task id → prompt
  std::set<std::string> cutPrompts;
  std::size_t okBeforeThePrompt = 0;
  std::size_t notCompleted = 0;
  std::size_t cutAfterThePrompt = 0;
  for (int n = 0; n <= roundCount; ++n) {
    const std::string prompt = "prompt-" + std::to_string(n) + ".";
    SCOPED_TRACE(prompt);
    const CommandResult &result = results.at(starts[static_cast<std::size_t>(n)]).front();
    const auto took = taken.find(prompt);
    if (took != taken.end()) {
      EXPECT_EQ(took->second.size(), 1u) << "the prompt ran once";
    }
    if (!result.ok) {
      ++notCompleted;
      EXPECT_EQ(result.error, "电脑上的 Kestro 重启了，这条命令没有完成");
      // A kill between the prompt's hand-over and the journal's note of it leaves a start that
      // did run answered as cut: the one side of that window the daemon may err on, since the
      // other would answer ok for a prompt that never ran.
      if (took != taken.end()) {
        ++cutAfterThePrompt;
      } else {
        cutPrompts.insert(prompt);
      }
      continue;
    }
    ASSERT_TRUE(result.taskId);
    if (took != taken.end()) {
      EXPECT_EQ(took->second, std::set<std::string>{*result.taskId});
    } else {
      ++okBeforeThePrompt;
      ADD_FAILURE() << "answered ok, but the prompt never reached the agent";
    }
    okTasks[*result.taskId] = prompt;
  }
  // The phone finds every task a start was answered ok with; a task made by a start cut before
  // its prompt went reads cut and shows its prompt.
  std::map<std::string, json> listed;
  const bool allListed = testing::eventually(
      [&] {
        listed = tasks();
        return std::all_of(okTasks.begin(), okTasks.end(),
                           [&](const auto &task) { return listed.contains(task.first); });
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(allListed);
  for (const auto &[taskId, prompt] : okTasks) {
    SCOPED_TRACE(taskId + " " + prompt);
    ASSERT_TRUE(listed.contains(taskId)) << "answered ok, but in no snapshot the phone gets";
  }
  for (const auto &[taskId, task] : listed) {
    if (cutPrompts.contains(task.value("title", ""))) {
      SCOPED_TRACE(taskId);
      EXPECT_EQ(task.value("status", ""), "interrupted");
    }
  }
  std::cout << "[ figure ] starts: " << starts.size() << ", killed before their answer: " << cut
            << ", answered ok: " << okTasks.size() << " (" << okBeforeThePrompt
            << " before the prompt went), did not complete: " << notCompleted << " (sync 200 ms, "
            << "kills spread over " << span.count() * 3 / 2 << " ms)" << std::endl;
  RecordProperty("cut", static_cast<int>(cut));
  RecordProperty("okBeforeThePrompt", static_cast<int>(okBeforeThePrompt));
  EXPECT_GT(cut, 0u) << "no kill came inside a start";
}

} // namespace
} // namespace kestro::daemon_e2e
