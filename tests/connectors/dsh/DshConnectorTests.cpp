// The harness connector's run loop, reconciliation and health in virtual time, over a made-up
// harness home and a real task store.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connectors/dsh/DshConnector.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeDshProcessListing.hpp"

namespace kestro::dsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Report = DshConnector::HealthReport;
// The report expected while `installed` is empty. Tests compare whole reports, so the status and
// the exact text both have to match what the connector sends.
const Report notInstalled{ConnectorInfo::Status::degraded,
                          "没找到 dsh 可执行文件，只能看电脑上的会话"};

// Tests lay out session folders first and then call make(), because the connector is built by each
// test and not by the constructor. The store, the archive and the connector share the clock of
// `loop`, so time passes for them together when a test advances it.
class DshConnectorTest : public ::testing::Test {
protected:
  DshConnectorTest() {
    auto registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                        std::map<ConnectorKind, bool>{},
                                                        std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
    archive = std::make_shared<acp::AcpSessionArchive>(std::nullopt, loop.clock);
  }
  // The connector goes first because it holds the store and its loop writes to it. Its shutdown
  // runs to the end before the pointer is released, and after that the store shuts down. A test
  // that made no connector skips the first step.
  ~DshConnectorTest() override {
    if (connector) {
      runMain(loop.context, connector->shutdown());
    }
    connector.reset();
    runMain(loop.context, store->shutdown());
  }

  // A session folder with a plain log whose header names its working folder.
  void session(const std::string &id, WallTime modified) {
    const fs::path log = paths.sessionsDirectory() / "g" / id / "session.jsonl";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << R"({"type":"session","id":")" << id << R"(","cwd":"/work/)" << id
                       << "\"}\n";
    // The file system stamps a new file with real time, while the connector reads virtual time.
    // Setting the stamp by hand puts the session at a known age on the test's clock.
    fs::last_write_time(log, std::chrono::file_clock::from_sys(modified));
  }

  // Builds the connector without starting its loop. An empty `tree` leaves the session listing at
  // its default, and a test passes its own to control when a listing finishes.
  void make(DshConnector::SessionTree tree = {}) {
    DshConnector::Configuration c;
    c.store = store;
    c.paths = paths;
    // Reads the fixture's field at the time of the call, so assigning `installed` in the middle of
    // a test is enough to let a later tick find the harness.
    c.installation = [this] { return installed; };
    c.registry = TaskContextRegistry::create(loop.clock);
    c.archive = archive;
    c.listing = std::make_shared<testing::FakeDshProcessListing>();
    c.sessionTree = std::move(tree);
    c.clock = loop.clock;
    c.homeDirectory = root.path().string();
    c.onHealth = [this](ConnectorInfo::Status status,
                        std::optional<std::string> message) -> Awaitable<void> {
      // Reports are appended in the order they arrive, so the size of `health` tells how many were
      // sent and its last element is the newest.
      health.push_back(Report{status, std::move(message)});
      co_return;
    };
    connector = DshConnector::make(loop.context.get_executor(), c);
  }

  // Takes the full task id, which is the session's id with "dsh:" in front: the folder s-1 becomes
  // the task dsh:s-1.
  bool has(const std::string &id) const { return store->task(id).has_value(); }
  WallTime wallNow() const { return loop.clock->wallNow(); }

  testing::VirtualTimeLoop loop;
  testing::TempDir root{"dsh-connector"};
  DshPaths paths{root.path() / ".dsh"};
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<acp::AcpSessionArchive> archive;
  std::optional<DshInstallation> installed;
  std::vector<Report> health;
  std::shared_ptr<DshConnector> connector;
};

// Runs three ticks: one with no installation, one with a new session but unchanged health, and one
// after the program appears. Health has to grow from one report to two across them, not to three.
TEST_F(DshConnectorTest, ATickScansReconcilesAndReportsHealthOncePerChange) {
  session("s-1", wallNow() - 60s);
  make();
  // Without an installation the ACP side has no program but still the harness home.
  EXPECT_EQ(connector->acp()->spec().executable, std::nullopt);
  EXPECT_EQ(connector->acp()->spec().environment.at("DSH_HOME"), paths.home.string());

  connector->start();
  // The second call must not add a loop. If it did, two sleepers would be waiting, and the check
  // for a single deadline in 5s would fail.
  connector->start();
  // Waits for both results of the first tick, since the stored task alone would not prove that
  // health had been reported yet.
  ASSERT_TRUE(loop.runUntil([&] { return has("dsh:s-1") && !health.empty(); }));
  // One loop, asleep until the next tick.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_EQ(health, std::vector<Report>{notInstalled});
  EXPECT_FALSE(store->task("dsh:s-1")->controllable);

  session("s-2", wallNow());
  // Moves the clock by exactly the tick interval, which makes the sleeping loop due. Without this
  // no amount of running would start another scan.
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return has("dsh:s-2"); }));
  // The loop is asleep again, so the second tick is finished. A repeated report would be in
  // `health` by now, which is what makes the size check after it meaningful.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_EQ(health.size(), 1u);

  installed = DshInstallation{DshInstallation::Kind::binary, "/opt/bin/dsh"};
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return health.size() == 2; }));
  EXPECT_EQ(health.back(), (Report{ConnectorInfo::Status::ok, std::nullopt}));
  EXPECT_EQ(connector->acp()->spec().executable, "/opt/bin/dsh");
  // The report alone does not show that the tick is complete. Once the loop sleeps, the task's
  // `controllable` flag can be read in its settled state.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  EXPECT_TRUE(store->task("dsh:s-1")->controllable);

  // The host asks again: the last report once more.
  runMain(loop.context, connector->reannounceHealth());
  EXPECT_EQ(health.size(), 3u);
}

// Covers the two ends of the connector's life: asking for health again before there is a report
// sends nothing, and start() after shutdown() leaves no loop running and no sleeper on the clock.
TEST_F(DshConnectorTest, NoLoopAfterShutdownAndNoReportBeforeTheFirst) {
  make();
  runMain(loop.context, connector->reannounceHealth());
  EXPECT_TRUE(health.empty());
  runMain(loop.context, connector->shutdown());
  connector->start();
  EXPECT_FALSE(connector->isRunning());
  loop.runUntil([&] { return true; });
  EXPECT_EQ(loop.clock->sleeperCount(), 0u);
  EXPECT_TRUE(health.empty());
}

TEST_F(DshConnectorTest, StopEndsTheLoopAndAStartTicksAtOnce) {
  session("s-1", wallNow() - 60s);
  make();
  connector->start();
  ASSERT_TRUE(loop.runUntil([&] { return has("dsh:s-1"); }));
  runMain(loop.context, connector->stop());
  EXPECT_FALSE(connector->isRunning());
  // A stopped loop also gives up its pending sleep, so no deadline is left behind to wake it
  // later.
  EXPECT_EQ(loop.clock->sleeperCount(), 0u);
  // Before a first picture, a reconciliation leaves the store alone.
  runMain(loop.context, connector->reconcile());
  EXPECT_TRUE(has("dsh:s-1"));
  fs::remove_all(paths.sessionsDirectory());
  connector->start();
  // The clock has not moved since start(), so the task can disappear only if the new loop scans at
  // once and does not sleep for 5s first.
  ASSERT_TRUE(loop.runUntil([&] { return !has("dsh:s-1"); }));
}

// Holds one reconciliation in the middle, lets a second one overtake it, and then releases the
// first. The store must keep the list of the newer pass.
TEST_F(DshConnectorTest, AnOvertakenReconciliationWritesNothing) {
  // The ACP side remembers a session the disk lacks, so each pass lists the session tree; the
  // first listing waits until the test lets it go.
  TaskRecord ghost;
  ghost.id = "dsh:ghost";
  ghost.source = TaskSource::dsh;
  ghost.title = "ghost";
  ghost.projectPath = "/work/ghost";
  ghost.projectName = "ghost";
  ghost.origin = TaskOrigin::watch;
  ghost.startedAt = ghost.updatedAt = ProtocolJSON::timestamp(wallNow() - 3600s);
  archive->remember("dsh", ghost);
  OneShot<std::optional<std::set<std::string>>> gate;
  // Counts the calls to the listing. The first call sees 0 and waits on the gate, and later calls
  // return an empty set straight away, so the newer pass is not held up.
  int listings = 0;
  session("s-1", wallNow() - 60s);
  make([&](fs::path) -> Awaitable<std::optional<std::set<std::string>>> {
    if (listings++ == 0) {
      auto ids = co_await gate.value();
      co_return ids;
    }
    co_return std::set<std::string>{};
  });
  connector->start();
  // At this point the loop's own pass is suspended inside the listing, with a disk picture taken
  // before s-2 existed.
  ASSERT_TRUE(loop.runUntil([&] { return listings == 1; }));

  // A newer pass sees a new session and writes its list.
  session("s-2", wallNow());
  // The connector is passed as a parameter and not captured. A coroutine copies its parameters
  // into its own frame, while captures live in the lambda object, which is gone once this
  // statement ends.
  auto newer = loop.start([](std::shared_ptr<DshConnector> c) -> Awaitable<void> {
    co_await c->scanDisk();
    co_await c->reconcile();
  }(connector));
  ASSERT_TRUE(loop.runUntil([&] { return newer->has_value(); }));
  EXPECT_TRUE(has("dsh:s-2"));

  // The older pass resumes with its older picture and drops it.
  gate.resume(std::optional<std::set<std::string>>(std::set<std::string>{"s-1", "ghost"}));
  ASSERT_TRUE(loop.runUntil([&] { return !health.empty(); }));
  EXPECT_TRUE(has("dsh:s-1"));
  EXPECT_TRUE(has("dsh:s-2"));
}

TEST_F(DshConnectorTest, CommandsWithoutALinkOrAnInstallationSayWhatIsMissing) {
  make();
  // Runs a command that is expected to fail and returns the text of its error. A failure of
  // another type gives a fixed text, so it shows up as a mismatch in the comparison and not as a
  // crash.
  auto message = [&](Awaitable<ConnectorOutcome> command) {
    auto error = runMain(loop.context, testing::failureOf(std::move(command)));
    auto found = testing::errorAs<ConnectorError>(error);
    return found ? found->message() : std::string("no connector error");
  };
  // The harness is missing here as well, yet the error is about images, so the image check comes
  // before the search for a program.
  EXPECT_EQ(message(connector->start({"/work", "hi", ImageFiles{"/tmp/a.png"}})),
            "这个 Agent 暂不支持发图");
  EXPECT_EQ(message(connector->followUp({"dsh:s-1", "hi", ImageFiles{"/tmp/a.png"}})),
            "这个 Agent 暂不支持发图");
  // Done without the helper because the diagnosis is checked along with the text.
  auto error = runMain(loop.context, testing::failureOf(connector->start({"/work", "hi", {}})));
  auto refused = testing::errorAs<ConnectorError>(error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(),
            "本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务");
  EXPECT_EQ(refused->failureDiagnosis(), FailureDiagnosis::agentNotInstalled());
  EXPECT_EQ(message(connector->followUp({"dsh:s-1", "more", {}})),
            "DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
  // The prefix is right but nothing follows it, so no session is named. Such an id is refused as
  // foreign, and the message quotes it whole.
  EXPECT_EQ(message(connector->followUp({"dsh:", "more", {}})),
            "任务 id 不属于 DeepSeek Harness：dsh:");
  EXPECT_EQ(message(connector->approve({"dsh:s-1", "r-1", Command::Approve::Decision::allow})),
            "没有待审批的请求（可能已经处理过了）");
  EXPECT_EQ(message(connector->interrupt("dsh:s-1")), "这个会话现在没有在运行");
}

TEST(DshWebFailure, TheHarnessOwnTextsReachThePhoneMarkedPrivate) {
  struct Case {
    DshWebError error;
    std::string message;
    bool isPrivate;
  };
  // Errors that can carry the harness's own words are private, and those whose text is built from
  // a status code or a fixed sentence are not. An empty stream error falls back to a general
  // sentence but stays private.
  const std::vector<Case> cases = {
      {DshWebError::remote("E_BUSY", "session is busy in /home/me/secret"),
       "session is busy in /home/me/secret", true},
      {DshWebError::streamFailed(std::nullopt, ""), "DeepSeek Harness 网页端出错了", true},
      {DshWebError::httpStatus(500), "DeepSeek Harness 网页端返回 HTTP 500", false},
      {DshWebError::disconnected(), "和 DeepSeek Harness 网页端的连接断开了", false},
  };
  for (const auto &item : cases) {
    auto mapped = testing::errorAs<ConnectorError>(
        DshConnector::webFailure(std::make_exception_ptr(item.error)));
    ASSERT_TRUE(mapped) << item.message;
    EXPECT_EQ(mapped->message(), item.message);
    EXPECT_EQ(mapped->containsPrivateDetail(), item.isPrivate) << item.message;
    EXPECT_EQ(mapped->failureDiagnosis(), std::nullopt);
  }
  // Any other failure passes unchanged.
  auto other = DshConnector::webFailure(std::make_exception_ptr(std::runtime_error("reset")));
  // The two checks belong together: the first rules out a translated error, and the second shows
  // that the original type is still there.
  EXPECT_FALSE(testing::errorAs<ConnectorError>(other));
  EXPECT_TRUE(testing::errorAs<std::runtime_error>(other));
}

TEST_F(DshConnectorTest, TranscriptsComeFromTheLogFoundInEitherPass) {
  const std::string lines =
      R"({"type":"session","id":"x","cwd":"/w"})"
      "\n"
      R"({"type":"user/message","seq":1,"data":{"content":[{"type":"text","text":"hello"}],"source":{"kind":"user"}}})"
      "\n"
      R"({"type":"assistant/message","seq":2,"data":{"message":{"content":[{"type":"text","text":"hi there"}]}}})"
      "\n";
  // The second folder has to be found for the id xAy: ~0041 stands for the character with
  // hexadecimal code 41, which is A. Both logs name the session x in their header, so the match
  // comes from the folder name.
  for (const auto &folder : {"plain", "x~0041y"}) {
    const fs::path log = paths.sessionsDirectory() / "g" / folder / "session.jsonl";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << lines;
  }
  make();
  for (const auto &id : {"dsh:plain", "dsh:xAy"}) {
    auto page = runMain(loop.context, connector->transcript(id, 10));
    // The log has three lines but gives two entries, because the session header is not part of the
    // conversation.
    ASSERT_EQ(page.entries.size(), 2u) << id;
    EXPECT_EQ(page.entries[1].message.text, "hi there");
  }
  // A session id that is not one safe path segment reads nothing.
  for (const auto &id : {"dsh:..", "dsh:.", "dsh:g/plain"}) {
    auto error = runMain(loop.context, testing::failureOf(connector->transcript(id, 10)));
    auto found = testing::errorAs<ConnectorError>(error);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->message(), "没找到这个 DeepSeek Harness 会话的记录");
  }
  // A log that cannot be decoded, and no web link: the decoder's error, not the not-found text.
  const fs::path packed = paths.sessionsDirectory() / "g" / "packed" / "session.jsonl.zstd";
  fs::create_directories(packed.parent_path());
  std::ofstream(packed) << "\x28\xb5";
  auto undecoded = testing::errorAs<ConnectorError>(
      runMain(loop.context, testing::failureOf(connector->transcript("dsh:packed", 10))));
  ASSERT_TRUE(undecoded);
  EXPECT_EQ(undecoded->message(), "没找到能解 DeepSeek Harness 会话记录的 node（需要 22.15 以上）");
  // The three values fit three times the limit, held between 30 and 200: 5 gives 15 and is raised
  // to 30, 20 gives 60, and 100 gives 300 and is cut to 200.
  EXPECT_EQ(DshConnector::webPageSize(5), 30);
  EXPECT_EQ(DshConnector::webPageSize(20), 60);
  EXPECT_EQ(DshConnector::webPageSize(100), 200);
}

} // namespace
} // namespace kestro::dsh
