#include <gtest/gtest.h>

#include <cerrno>

#include "TerminalFixture.hpp"
#include "agent_core/workspace/WorkspaceService.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "support/fakes/FakePreviewSharing.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;
using testing::RecordingListener;

class TerminalSessionsTest : public testing::TerminalFixture {};

TEST_F(TerminalSessionsTest, CreateChecksItsRequestAndStartsALoginShell) {
  struct Case {
    std::string cwd;
    std::int64_t cols;
    std::int64_t rows;
    WorkspaceFailure failure;
  };
  const auto file = home.write("file.txt", "x");
  const std::vector<Case> refused{
      {home.path().string(), 0, 24, WorkspaceFailure(Code::invalid)},
      {home.path().string(), 80, 1001, WorkspaceFailure(Code::invalid)},
      {"", 80, 24, WorkspaceFailure(Code::invalid)},
      {"relative/folder", 80, 24, WorkspaceFailure(Code::invalid)},
      {std::string("/tmp\0x", 6), 80, 24, WorkspaceFailure(Code::invalid)},
      // The workspace's own rules for a name: no control characters, at most 255 bytes.
      {home.path().string() + "/bad\x01name", 80, 24, WorkspaceFailure(Code::invalid)},
      {home.path().string() + "/tab\tname", 80, 24, WorkspaceFailure(Code::invalid)},
      {home.path().string() + "/" + std::string(256, 'a'), 80, 24, WorkspaceFailure(Code::invalid)},
      {file.string(), 80, 24, WorkspaceFailure(Code::notDirectory)},
      {(home / "missing").string(), 80, 24, WorkspaceFailure(Code::notFound)},
      {(file / "below").string(), 80, 24, WorkspaceFailure(Code::notDirectory)},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(failureOf(startCreate(c.cwd, c.cols, c.rows)), c.failure) << c.cwd;
  }
  EXPECT_TRUE(ptys.started.empty());

  std::filesystem::create_directory(home / "sub");
  std::filesystem::create_directory_symlink(home / "sub", home / "link");
  const std::string id = create(1, 1000);
  auto linked = startCreate((home / "link" / "." / ".." / "sub").string(), 1000, 1);
  ASSERT_EQ(linked.outcome->value_or(std::make_exception_ptr(1)), nullptr);

  ASSERT_EQ(ptys.launches.size(), 2u);
  EXPECT_EQ(ptys.launches[0].executable, "/bin/bash");
  EXPECT_EQ(ptys.launches[0].arguments, (std::vector<std::string>{"bash", "-l"}));
  EXPECT_EQ(ptys.launches[0].directory, home.path().string());
  EXPECT_EQ(ptys.launches[0].cols, 1);
  EXPECT_EQ(ptys.launches[0].rows, 1000);
  EXPECT_EQ(ptys.launches[1].directory, (home / "sub").string());

  const auto infos = table->sessionInfos();
  ASSERT_EQ(infos.size(), 2u);
  const auto &info = infos[0].id == id ? infos[0] : infos[1];
  EXPECT_EQ(info.title, "bash");
  EXPECT_EQ(info.cwd, home.path().string());
  EXPECT_EQ(info.createdAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                                VirtualClock::wallStart().time_since_epoch())
                                .count());
  EXPECT_TRUE(WorkspaceEnvelope::isValidChannel(info.id));
  // Created at the same millisecond: ordered by id.
  EXPECT_LT(infos[0].id, infos[1].id);
}

TEST_F(TerminalSessionsTest, SpawnFailuresMapTheirErrno) {
  struct Case {
    std::exception_ptr error;
    WorkspaceFailure failure;
  };
  const std::string spawn = PseudoTerminalError::spawnStep;
  const std::vector<Case> cases{
      {std::make_exception_ptr(PseudoTerminalError(spawn, EACCES)), WorkspaceFailure(Code::denied)},
      {std::make_exception_ptr(PseudoTerminalError(spawn, ENOTDIR)),
       WorkspaceFailure(Code::notDirectory)},
      {std::make_exception_ptr(PseudoTerminalError(spawn, ENOENT)),
       WorkspaceFailure(Code::notFound)},
      {std::make_exception_ptr(PseudoTerminalError(spawn, EIO)),
       WorkspaceFailure(Code::failed, "spawn")},
      {std::make_exception_ptr(PseudoTerminalError(spawn, EEXIST)),
       WorkspaceFailure(Code::failed, "spawn")},
      {std::make_exception_ptr(PseudoTerminalError("openpty", ENOENT)),
       WorkspaceFailure(Code::failed, "spawn")},
      {std::make_exception_ptr(std::runtime_error("boom")),
       WorkspaceFailure(Code::failed, "spawn")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TerminalSessions::spawnFailure(c.error), c.failure);
  }
  ptys.failure = cases[0].error;
  EXPECT_EQ(failureOf(startCreate(home.path().string())), WorkspaceFailure(Code::denied));
  EXPECT_TRUE(table->sessionInfos().empty());
  EXPECT_EQ(table->currentLiveCount(), 0);
}

TEST_F(TerminalSessionsTest, TheLimitCountsLiveAndStartingSessionsOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(create());
  }
  const WorkspaceFailure tooMany(Code::failed, "too many terminals");
  EXPECT_EQ(failureOf(startCreate(home.path().string())), tooMany);

  // An exited session stays listed but no longer counts.
  ptys.started[0]->endOutput();
  ptys.started[0]->exit(0);
  runReady(context);
  EXPECT_EQ(table->sessionInfos().size(), 8u);
  EXPECT_EQ(table->exitedState(ids[0]), true);
  EXPECT_EQ(table->exitedState(ids[1]), false);
  EXPECT_EQ(table->exitedState("unknown"), std::nullopt);
  create();
  EXPECT_EQ(table->sessionInfos().size(), 9u);

  // Seven live and one start in flight: another create is refused.
  table->closeSession(ids[1]);
  holdStarts = true;
  auto inFlight = startCreate(home.path().string());
  EXPECT_FALSE(inFlight.outcome->has_value());
  EXPECT_EQ(failureOf(startCreate(home.path().string())), tooMany);
  gate.open();
  runReady(context);
  EXPECT_EQ(inFlight.outcome->value_or(std::make_exception_ptr(1)), nullptr);
  EXPECT_EQ(table->currentLiveCount(), 8);
}

TEST_F(TerminalSessionsTest, EndAllOvertakesAStartInFlight) {
  const std::string running = create();
  holdStarts = true;
  auto creation = startCreate(home.path().string());
  endAll();
  EXPECT_EQ(ptys.started[0]->terminateCalls, 1);
  gate.release();
  runReady(context);
  EXPECT_EQ(failureOf(creation), WorkspaceFailure(Code::failed));
  ASSERT_EQ(ptys.started.size(), 2u);
  EXPECT_EQ(ptys.started[1]->terminateCalls, 1);
  EXPECT_TRUE(table->sessionInfos().empty());
  EXPECT_EQ(table->currentLiveCount(), 0);

  // With nothing to end, endAll still overtakes a start.
  creation = startCreate(home.path().string());
  endAll();
  gate.release();
  runReady(context);
  EXPECT_EQ(failureOf(creation), WorkspaceFailure(Code::failed));
  EXPECT_EQ(ptys.started.back()->terminateCalls, 1);
}

TEST_F(TerminalSessionsTest, EndAllWaitsUntilEveryTerminalIsGone) {
  create();
  create();
  for (const auto &pty : ptys.started) {
    pty->holdTermination = true;
  }
  bool done = false;
  auto terminals = table;
  spawnDetached(context.get_executor(), [terminals, &done]() -> Awaitable<void> {
    co_await terminals->endAll();
    done = true;
  });
  runReady(context);
  EXPECT_TRUE(table->sessionInfos().empty());
  ptys.started[1]->finishTermination();
  runReady(context);
  EXPECT_FALSE(done);
  ptys.started[0]->finishTermination();
  runReady(context);
  EXPECT_TRUE(done);
}

TEST_F(TerminalSessionsTest, AStartGivenUpOnIsTerminatedWhicheverSideComesSecond) {
  // The creator stops waiting before the worker has started the terminal.
  TerminalSessions::SpawnWork late;
  customRun =
      [&late](TerminalSessions::SpawnWork work) -> Awaitable<std::shared_ptr<PseudoTerminal>> {
    late = std::move(work);
    throw WorkspaceFailure(Code::timeout);
    co_return nullptr;
  };
  EXPECT_EQ(failureOf(startCreate(home.path().string())), WorkspaceFailure(Code::timeout));
  EXPECT_THROW(late(), boost::system::system_error);
  runReady(context);
  ASSERT_EQ(ptys.started.size(), 1u);
  EXPECT_EQ(ptys.started[0]->terminateCalls, 1);

  // The worker delivered, then the wait failed.
  customRun = [](TerminalSessions::SpawnWork work) -> Awaitable<std::shared_ptr<PseudoTerminal>> {
    work();
    throw std::runtime_error("cancelled");
    co_return nullptr;
  };
  EXPECT_EQ(failureOf(startCreate(home.path().string())), WorkspaceFailure(Code::failed));
  ASSERT_EQ(ptys.started.size(), 2u);
  EXPECT_EQ(ptys.started[1]->terminateCalls, 1);
  EXPECT_TRUE(table->sessionInfos().empty());
}

TEST_F(TerminalSessionsTest, TheObserverHearsOnlyChangesOfTheLiveCount) {
  std::vector<std::int64_t> heard;
  const std::string first = create();
  table->observe([&heard](std::int64_t count) { heard.push_back(count); });
  const std::string second = create();
  ptys.started[0]->endOutput();
  ptys.started[0]->exit(2);
  runReady(context);
  table->closeSession(first); // already exited: the count stays
  EXPECT_THROW(table->closeSession(first), WorkspaceFailure);
  table->closeSession(second);
  create();
  failureOf(startCreate(""));
  endAll();
  endAll();
  EXPECT_EQ(heard, (std::vector<std::int64_t>{1, 2, 1, 0, 1, 0}));
}

TEST_F(TerminalSessionsTest, UnverifiedSessionsAreReapedAfterADayAndAtMostOneRound) {
  const std::string early = create();
  clock->advance(300s);
  const std::string late = create();
  const std::string used = create();
  auto listener = std::make_shared<RecordingListener>("phone");
  ASSERT_TRUE(table->session(used)->attach(listener));
  table->session(used)->markActive("phone");

  std::vector<std::int64_t> heard;
  table->observe([&heard](std::int64_t count) { heard.push_back(count); });
  clock->advance(86'400s - 300s - 1s);
  EXPECT_EQ(table->sessionInfos().size(), 3u);
  clock->advance(1s); // the round at one day
  EXPECT_EQ(table->session(early), nullptr);
  EXPECT_NE(table->session(late), nullptr);
  clock->advance(599s);
  EXPECT_NE(table->session(late), nullptr);
  clock->advance(1s); // the next round: a day and 300 s after its creation
  EXPECT_EQ(table->session(late), nullptr);
  EXPECT_EQ(ptys.started[1]->terminateCalls, 1);
  clock->advance(10 * 86'400s);
  EXPECT_NE(table->session(used), nullptr);
  EXPECT_EQ(heard, (std::vector<std::int64_t>{3, 2, 1}));

  // Closing the last session stops the reaper; the next create starts it again.
  table->session(used)->detach("phone");
  EXPECT_EQ(listener->endedCalls, 0);
  table->closeSession(used);
  runReady(context);
  EXPECT_EQ(clock->sleeperCount(), 0u);
  create();
  EXPECT_EQ(clock->sleeperCount(), 1u);
}

// The workspace the host makes has terminals exactly when the host has a pseudo-terminal factory;
// the host's count then follows the table.
TEST_F(TerminalSessionsTest, TheHostsFactoryGivesTheWorkspaceItsTerminals) {
  const auto makeService = [this](PseudoTerminalFactory factory) {
    WorkspaceSettings settings;
    settings.previews = std::make_shared<testing::FakePreviewSharing>();
    settings.home = home.path().string();
    settings.terminals = std::move(factory);
    settings.clock = clock;
    return WorkspaceService::fromSettings(context.get_executor(), std::move(settings));
  };
  const auto without = makeService(nullptr);
  EXPECT_EQ(without->terminals(), nullptr);
  EXPECT_EQ(without->currentStatus().features, std::vector<std::string>{"files"});

  const auto with = makeService(ptys.factory());
  auto terminals = std::dynamic_pointer_cast<TerminalSessions>(with->terminals());
  ASSERT_NE(terminals, nullptr);
  EXPECT_EQ(with->currentStatus().features, (std::vector<std::string>{"files", "terminal"}));
  std::vector<std::int64_t> heard;
  terminals->observe([&heard](std::int64_t count) { heard.push_back(count); });
  // Its starts run on the workspace's own blocking threads.
  table = terminals;
  auto creation = startCreate(home.path().string());
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (!creation.outcome->has_value() && std::chrono::steady_clock::now() < bound) {
    context.restart();
    context.run_one_for(10ms);
  }
  ASSERT_EQ(creation.outcome->value_or(std::make_exception_ptr(1)), nullptr);
  EXPECT_EQ(heard, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(terminals->sessionInfos().size(), 1u);
}

} // namespace
} // namespace kestro
