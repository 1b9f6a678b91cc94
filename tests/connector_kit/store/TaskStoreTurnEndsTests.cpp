// The end a phone task's turn reached stays its end against later reports of that same turn: a
// history reader that still sees the prompt as the file's last line, or a connector that
// restarts and reads the session back as completed. Reports of a newer turn pass.

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreFixture.hpp"
#include "platform/SystemSupport.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

using TaskStoreTurnEnds = TaskStoreTest;

TaskRecord phoneRun(TaskStatus status, std::string updatedAt) {
  TaskRecord task = record("pi:s1", status, std::move(updatedAt));
  task.origin = TaskOrigin::watch;
  task.controllable = true;
  return task;
}

// What the session reader says of a file whose last line is the prompt written at `at`.
TaskRecord readerSeesPrompt(std::string at) {
  TaskRecord task = record("pi:s1", TaskStatus::running, std::move(at));
  task.origin = TaskOrigin::desktop;
  task.controllable = false;
  return task;
}

TEST_F(TaskStoreTurnEnds, AHistoryReaderDoesNotBringAnInterruptedTurnBack) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  store->claimLive("pi:s1", std::nullopt);
  store->upsert(phoneRun(TaskStatus::running, "2024-05-01T09:00:00.200Z"), false);
  store->upsert(phoneRun(TaskStatus::interrupted, "2024-05-01T09:00:05.000Z"), false);
  store->releaseLive("pi:s1", std::nullopt);

  // The file still ends with the prompt (whole seconds), read before and after the hand-off.
  for (int poll = 0; poll < 2; ++poll) {
    store->reconcile(TaskSource::pi, {readerSeesPrompt("2024-05-01T09:00:00Z")}, {});
    auto kept = store->task("pi:s1");
    EXPECT_EQ(kept->status, TaskStatus::interrupted);
    EXPECT_EQ(kept->origin, TaskOrigin::watch);
    EXPECT_TRUE(kept->controllable);
    advance(40s);
  }

  // A turn begun on the desktop after the end is shown.
  store->reconcile(TaskSource::pi, {readerSeesPrompt("2024-05-01T09:03:00Z")}, {});
  EXPECT_EQ(store->task("pi:s1")->status, TaskStatus::running);
  EXPECT_EQ(store->task("pi:s1")->origin, TaskOrigin::watch);
}

TEST_F(TaskStoreTurnEnds, TheEndOfAPhoneTaskSurvivesARestart) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  // A phone turn interrupted ten seconds in.
  auto interrupted = [&](std::string id) {
    TaskRecord task = record(std::move(id), TaskStatus::running, "2024-05-01T09:00:00Z");
    task.origin = TaskOrigin::watch;
    store->upsert(task, false);
    task.status = TaskStatus::interrupted;
    task.updatedAt = "2024-05-01T09:00:10.500Z";
    store->upsert(task, false);
  };
  interrupted("claude:c1");
  store->upsert(phoneRun(TaskStatus::running, "2024-05-01T09:00:00Z"), false);
  store->upsert(phoneRun(TaskStatus::interrupted, "2024-05-01T09:00:05Z"), false);
  interrupted("hermes:h1");
  TaskRecord codex = record("codex:x1", TaskStatus::failed, "2024-05-01T09:00:00Z");
  codex.origin = TaskOrigin::watch;
  store->upsert(codex, false);
  runMain(context, store->shutdown());

  // The next daemon: its connectors and readers know nothing of the phone.
  open();
  struct Case {
    TaskRecord reported;
    TaskStatus shown;
    bool controllable = true;
  };
  auto desktop = [](std::string id, TaskStatus status, std::string at) {
    TaskRecord task = record(std::move(id), status, std::move(at));
    task.origin = TaskOrigin::desktop;
    task.controllable = status != TaskStatus::running;
    return task;
  };
  TaskRecord notFollowable = desktop("hermes:h1", TaskStatus::completed, "2024-05-01T09:00:11Z");
  notFollowable.controllable = false;
  const std::vector<Case> cases{
      // The transcript was written a moment after the interrupt.
      {desktop("claude:c1", TaskStatus::completed, "2024-05-01T09:00:11Z"),
       TaskStatus::interrupted},
      {desktop("pi:s1", TaskStatus::running, "2024-05-01T09:00:00Z"), TaskStatus::interrupted},
      // A later turn, done on the desktop while no daemon ran.
      {desktop("codex:x1", TaskStatus::completed, "2024-05-01T10:00:00Z"), TaskStatus::completed},
      // The connector can take no follow-up of this session: the kept end does not offer one.
      {notFollowable, TaskStatus::interrupted, false},
  };
  // The Claude connector owns every session it publishes.
  store->claimLive("claude:c1", std::nullopt);
  for (const auto &each : cases) {
    store->upsert(each.reported, false);
    auto shown = store->task(each.reported.id);
    EXPECT_EQ(shown->status, each.shown) << each.reported.id;
    EXPECT_EQ(shown->origin, TaskOrigin::watch) << each.reported.id;
    EXPECT_EQ(shown->controllable, each.controllable) << each.reported.id;
  }
}

TEST_F(TaskStoreTurnEnds, ATurnStillOpenWhenTheDaemonEndedReadsInterruptedAfterTheRestart) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  const WallTime begun = clock->wallNow();
  auto at = [begun](std::chrono::seconds offset) {
    return ProtocolJSON::timestamp(begun + offset);
  };
  TaskRecord cut = record("claude:c1", TaskStatus::running, at(0s));
  cut.origin = TaskOrigin::watch;
  store->upsert(cut, false);
  TaskRecord done = record("claude:c2", TaskStatus::running, at(0s));
  done.origin = TaskOrigin::watch;
  store->upsert(done, false);
  done.status = TaskStatus::completed;
  done.updatedAt = at(5s);
  store->upsert(done, false);
  // The saved file is what a crash leaves as well: written a moment after the change.
  advance(2s);
  const std::string saved = readFile(dir / "task-ends.json");
  runMain(context, store->shutdown());
  EXPECT_EQ(readFile(dir / "task-ends.json"), saved);
  advance(60s);

  open();
  struct Case {
    std::string taskId;
    std::string updatedAt;
    TaskStatus shown;
  };
  const std::vector<Case> cases{
      // The session file was last written during the cut turn.
      {"claude:c1", at(10s), TaskStatus::interrupted},
      {"claude:c2", at(5s), TaskStatus::completed},
      // A turn done after the restart.
      {"claude:c1", at(120s), TaskStatus::completed},
  };
  for (const auto &each : cases) {
    TaskRecord reported = record(each.taskId, TaskStatus::completed, each.updatedAt);
    reported.origin = TaskOrigin::desktop;
    store->upsert(reported, false);
    EXPECT_EQ(store->task(each.taskId)->status, each.shown) << each.taskId << " " << each.updatedAt;
  }
}

// What a kill leaves: the files as they are now, copied for the next store to start on.
std::filesystem::path filesAfterAKill(const std::filesystem::path &dir, const std::string &name) {
  const std::filesystem::path left = dir / name;
  std::filesystem::create_directories(left);
  for (const char *file : {"phone-tasks.json", "task-ends.json"}) {
    if (std::filesystem::exists(dir / file)) {
      std::filesystem::copy_file(dir / file, left / file,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  return left / "phone-tasks.json";
}

TEST_F(TaskStoreTurnEnds, ATurnThatEndedAMomentBeforeAKillKeepsItsEnd) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  const WallTime begun = clock->wallNow();
  auto at = [begun](std::chrono::seconds offset) {
    return ProtocolJSON::timestamp(begun + offset);
  };
  // Ten phone turns, their starts long on disk, all ending in the same instant.
  std::vector<TaskRecord> turns;
  for (int n = 0; n < 10; ++n) {
    TaskRecord turn = record("claude:c" + std::to_string(n), TaskStatus::running, at(0s));
    turn.origin = TaskOrigin::watch;
    store->claimLive(turn.id, std::nullopt);
    store->upsert(turn, false);
    turns.push_back(turn);
  }
  advance(5s);
  for (std::size_t n = 0; n < turns.size(); ++n) {
    turns[n].status = n % 2 == 0 ? TaskStatus::completed : TaskStatus::failed;
    turns[n].updatedAt = at(5s);
    store->upsert(turns[n], false);
  }
  runReady(context); // no time passes: the kill comes within the second
  configuration.phoneTasksURL = filesAfterAKill(dir.path(), "killed");
  advance(20s);

  // The next daemon reads the sessions back as the agent left them.
  open();
  for (const auto &turn : turns) {
    TaskRecord reported = turn;
    reported.origin = TaskOrigin::desktop;
    reported.updatedAt = at(6s);
    store->upsert(reported, false);
    EXPECT_EQ(store->task(turn.id)->status, turn.status) << turn.id;
    EXPECT_EQ(store->task(turn.id)->origin, TaskOrigin::watch) << turn.id;
  }
}

TEST_F(TaskStoreTurnEnds, AnEndTheAgentTellsOfAfterTheRestartWinsOverTheCutMark) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  const WallTime begun = clock->wallNow();
  auto at = [begun](std::chrono::seconds offset) {
    return ProtocolJSON::timestamp(begun + offset);
  };
  const std::vector<std::string> ids{"openclaw:a", "openclaw:b", "openclaw:c", "openclaw:d"};
  for (const auto &id : ids) {
    TaskRecord turn = record(id, TaskStatus::running, at(0s));
    turn.origin = TaskOrigin::watch;
    store->upsert(turn, false);
  }
  advance(2s);
  // Killed while the turns run on in the agent, which the daemon does not stop.
  configuration.phoneTasksURL = filesAfterAKill(dir.path(), "killed");
  advance(60s);
  open(); // the restart: every turn is marked cut now, 62 s in
  runReady(context);
  // And killed again, before the agent's ends were read.
  configuration.phoneTasksURL = filesAfterAKill(dir / "killed", "again");
  advance(60s);
  open();

  struct Case {
    std::string taskId;
    TaskStatus reported;
    std::chrono::seconds updatedAt;
    TaskStatus shown;
  };
  const std::vector<Case> cases{
      // The run went on without the daemon and ended a few seconds after the first restart.
      {"openclaw:a", TaskStatus::completed, 72s, TaskStatus::completed},
      {"openclaw:b", TaskStatus::failed, 63s, TaskStatus::failed},
      // Last written during the cut turn, before any restart: the cut stands.
      {"openclaw:c", TaskStatus::completed, 10s, TaskStatus::interrupted},
      // Still running as the agent last told it before the restart: cut as well.
      {"openclaw:d", TaskStatus::running, 30s, TaskStatus::interrupted},
  };
  for (const auto &each : cases) {
    TaskRecord reported = record(each.taskId, each.reported, at(each.updatedAt));
    reported.origin = TaskOrigin::desktop;
    store->upsert(reported, false);
    EXPECT_EQ(store->task(each.taskId)->status, each.shown) << each.taskId;
  }
}

TEST_F(TaskStoreTurnEnds, APhoneTaskIsOnDiskBeforeStorePhoneTaskReturnsOrItThrows) {
  const std::filesystem::path support = dir / "support";
  configuration.phoneTasksURL = support / "phone-tasks.json";
  open();
  TaskRecord started = record("acp:alpha:s1", TaskStatus::running, "2024-05-01T09:00:00Z");
  started.origin = TaskOrigin::watch;
  store->upsert(started, false);

  System::simulateWriteFailure(support, ENOSPC);
  const std::exception_ptr full = [&]() -> std::exception_ptr {
    try {
      store->storePhoneTask(started.id);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }();
  System::endSimulatedWriteFailure();
  ASSERT_TRUE(full) << "a full disk is not a stored task";
  EXPECT_EQ(describeForUser(full), "磁盘已满，没能写入");

  // With room again, the task and its open turn are on disk the moment the call returns: a
  // restart on what the files hold reads the turn as cut.
  store->storePhoneTask(started.id);
  configuration.phoneTasksURL = filesAfterAKill(dir / "support", "killed");
  open();
  TaskRecord readBack = started;
  readBack.origin = TaskOrigin::desktop;
  store->upsert(readBack, false);
  EXPECT_EQ(store->task(started.id)->origin, TaskOrigin::watch);
  EXPECT_EQ(store->task(started.id)->status, TaskStatus::interrupted);
}

TEST_F(TaskStoreTurnEnds, WithinARunTheConnectorsOwnLaterAccountOfTheEndStands) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  TaskRecord claude = record("claude:c1", TaskStatus::running, "2024-05-01T09:00:00Z");
  claude.origin = TaskOrigin::watch;
  store->upsert(claude, false);
  claude.status = TaskStatus::completed;
  claude.updatedAt = "2024-05-01T09:00:10Z";
  store->upsert(claude, false);
  claude.status = TaskStatus::failed; // the failure of the same turn, told a moment later
  claude.updatedAt = "2024-05-01T09:00:11Z";
  store->upsert(claude, false);
  EXPECT_EQ(store->task("claude:c1")->status, TaskStatus::failed);
}

TEST_F(TaskStoreTurnEnds, OlderFilesAndDamagedEndsReadAsNoEnds) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  dir.write("phone-tasks.json",
            R"({"version":1,"tasks":[{"taskId":"pi:s1","firstSeenAt":"2024-05-01T08:00:00Z"}]})");
  dir.write("task-ends.json", R"({"version":1,"tasks":[{"taskId":"pi:s1","status":"running",)"
                              R"("endedAt":"2024-05-01T09:00:05Z"}]})");
  open();
  store->upsert(readerSeesPrompt("2024-05-01T09:00:00Z"), false);
  EXPECT_EQ(store->task("pi:s1")->status, TaskStatus::running);
  EXPECT_EQ(store->task("pi:s1")->origin, TaskOrigin::watch);
}

} // namespace
} // namespace kestro::testing
