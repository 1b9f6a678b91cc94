// The Codex observer in virtual time: unavailable history, failures counted up to the threshold,
// empty snapshots, and its polling loop.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "connectors/codex/CodexObserver.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::codex {
namespace {

using namespace std::chrono_literals;

// Answers each read with the next scripted result; a text is thrown as an error.
class ScriptedSource final : public CodexThreadSource {
public:
  using Result = std::variant<CodexSnapshot, std::string>;
  CodexSnapshot readSnapshot(const std::string &agentId) override {
    std::lock_guard guard(lock);
    agents.push_back(agentId);
    ++reads;
    Result next = script.empty() ? Result(CodexSnapshot{}) : script.front();
    if (!script.empty()) {
      script.pop_front();
    }
    if (auto *failure = std::get_if<std::string>(&next)) {
      throw Error("read failed", *failure);
    }
    return std::get<CodexSnapshot>(next);
  }
  std::mutex lock;
  std::deque<Result> script;
  std::vector<std::string> agents;
  std::atomic<int> reads = 0;
};

TaskRecord codexTask(std::string id) {
  TaskRecord record;
  record.id = "codex:" + id;
  record.title = id;
  record.projectPath = "/work/demo";
  record.projectName = "demo";
  record.status = TaskStatus::completed;
  record.startedAt = "2025-01-01T00:00:00Z";
  record.updatedAt = "2025-01-01T00:00:00Z";
  return record;
}

class CodexObserverTest : public ::testing::Test {
protected:
  CodexObserverTest() {
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.outsideProjects.homeDirectory = dir.path().string();
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, loop.clock);
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
  }
  ~CodexObserverTest() override {
    if (observer) {
      observer->stop();
    }
    auto ending = store->shutdown();
    runMain(loop.context, std::move(ending));
  }

  void make(CodexObserver::AvailabilityFunction availability) {
    auto *seen = &statuses;
    observer = CodexObserver::make(
        loop.context.get_executor(), store, std::move(availability),
        []() -> Awaitable<Duration> { co_return std::chrono::seconds(5); },
        [seen](const CodexObserver::Status &status) { seen->push_back(status); }, loop.clock);
  }
  void makeReady() {
    auto held = source;
    make([held] { return CodexObserver::Availability(held); });
  }
  void poll() {
    auto polling = observer->pollOnce();
    runMain(loop.context, std::move(polling));
  }

  kestro::testing::TempDir dir{"codex-observer"};
  kestro::testing::VirtualTimeLoop loop;
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<CodexObserver> observer;
  std::vector<CodexObserver::Status> statuses;
};

TEST_F(CodexObserverTest, UnavailableHistoryShowsItsTextAndKeepsTheTasks) {
  source->script = {CodexSnapshot{{codexTask("a")}, {}}};
  makeReady();
  poll();
  ASSERT_TRUE(store->task("codex:a"));
  auto unavailable = CodexObserver::availability(dir / "nowhere", VirtualClock::at(WallTime{}));
  ASSERT_TRUE(std::holds_alternative<CodexObserver::Unavailable>(unavailable));
  make([unavailable] { return unavailable; });
  poll();
  poll();
  EXPECT_EQ(statuses.back(),
            (CodexObserver::Status{"未找到 Codex 数据库：" + (dir / "nowhere").string(), 0, 0}));
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1], statuses[2]);
  EXPECT_TRUE(store->task("codex:a"));
}

TEST_F(CodexObserverTest, FailuresShowFromTheThirdInARow) {
  source->script = {CodexSnapshot{{codexTask("a"), codexTask("b")}, {}},
                    "boom",
                    "boom",
                    "boom",
                    "boom",
                    CodexSnapshot{}};
  makeReady();
  EXPECT_EQ(observer->status().text, "尚未读取 Codex");
  for (int index = 0; index < 6; ++index) {
    poll();
  }
  ASSERT_EQ(statuses.size(), 6u);
  const std::string listed = "Codex：2 个任务（7 天内）";
  EXPECT_EQ(statuses[0], (CodexObserver::Status{listed, 0, 0}));
  EXPECT_EQ(statuses[1], (CodexObserver::Status{listed, 0, 1}));
  EXPECT_EQ(statuses[2], (CodexObserver::Status{listed, 0, 2}));
  EXPECT_EQ(statuses[3], (CodexObserver::Status{"读取 Codex 失败：boom", 0, 3}));
  EXPECT_EQ(statuses[4], (CodexObserver::Status{"读取 Codex 失败：boom", 0, 4}));
  // An empty snapshot is still handed over: the store drops the tasks it no longer lists.
  EXPECT_EQ(statuses[5], (CodexObserver::Status{"Codex：0 个任务（7 天内）", 0, 0}));
  EXPECT_FALSE(store->task("codex:a"));
  EXPECT_EQ(source->agents.front(), "computer-1");
}

TEST_F(CodexObserverTest, LoopPollsAfterEachIntervalUntilStopped) {
  makeReady();
  observer->stop();
  observer->start();
  observer->start();
  ASSERT_TRUE(loop.runUntil([&] { return statuses.size() == 1; }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return statuses.size() == 2; }));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(5s));
  observer->stop();
  loop.clock->advance(10s);
  runReady(loop.context);
  EXPECT_EQ(source->reads.load(), 2);
  EXPECT_EQ(statuses.size(), 2u);
}

} // namespace
} // namespace kestro::codex
