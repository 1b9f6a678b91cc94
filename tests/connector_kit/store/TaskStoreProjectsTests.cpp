/*
 * Covers how the store merges the projects its sources report, hides removed ones, applies
 * automatic approval and reacts to connector switches. Paths are normalised first: trailing
 * slashes go and a worktree counts as its repository, so every spelling leads to one project.
 * Dismissals and approvals are written to files, here inside the fixture's temporary folder.
 * Switching a connector through the store deletes its tasks, while a change made in the registry
 * alone only hides them, and the last two tests check that the cached visible list follows both
 * kinds of change.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStoreFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using TaskStoreProjects = TaskStoreTest;

std::vector<std::string> paths(const std::vector<Project> &projects) {
  std::vector<std::string> out;
  for (const auto &p : projects) {
    out.push_back(p.path);
  }
  return out;
}

TEST_F(TaskStoreProjects, MergedListIsOneEntryPerProjectNewestFirstAndAtMostThirty) {
  configuration.outsideProjects.projectsRoot = "/home/user/Projects";
  open();
  // Five reports give two projects. The worktree folds into /work/repo, the projects root and the
  // home folder are left out, and the app folder loses its trailing slash.
  store->reconcile(TaskSource::codex, {},
                   {project(repo, "2024-05-01T08:00:00Z"),
                    project("/work/repo/.claude/worktrees/wt1", "2024-05-01T07:00:00Z"),
                    project("/home/user/Projects", "2024-05-01T09:00:00Z"),
                    project(home, "2024-05-01T09:00:00Z"),
                    project("/home/user/Projects/app/", "2024-05-01T06:00:00Z")});
  store->reconcile(TaskSource::claude, {}, {project(repo, "2024-05-01T08:30:00Z")});
  auto merged = store->snapshot().projects;
  EXPECT_EQ(paths(merged), (std::vector<std::string>{repo, "/home/user/Projects/app"}))
      << "the worktree is listed as its repository; roots and home never";
  // Three times compete for the repository: 07:00 from the worktree, 08:00 from codex and 08:30
  // from claude.
  EXPECT_EQ(merged[0].lastUsedAt, "2024-05-01T08:30:00Z") << "the later report wins";
  EXPECT_EQ(merged[0].name, "repo");

  std::vector<Project> many;
  // p0 and p1 share the oldest time and the other 29 are newer, so the limit of 30 leaves room for
  // just one of the two.
  for (int n = 0; n < 31; ++n) {
    many.push_back(project("/work/p" + std::to_string(n),
                           n < 2 ? "2024-05-01T00:00:00Z" : "2024-05-01T09:00:00Z"));
  }
  store->reconcile(TaskSource::codex, {}, many);
  // A reconciliation replaces what that source reported before. Without this empty one, claude's
  // /work/repo would still be listed as a further project.
  store->reconcile(TaskSource::claude, {}, {});
  auto thirty = paths(store->snapshot().projects);
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_EQ(thirty.back(), "/work/p0") << "oldest out; of two equal, the greater id";
  EXPECT_EQ(std::count(thirty.begin(), thirty.end(), "/work/p1"), 0);
}

TEST_F(TaskStoreProjects, RemovingAProjectHidesItUntilNewActivity) {
  // The dismissals are kept beside this file, in removed-projects.json, and the `support` folder
  // does not exist until the store makes it.
  configuration.hiddenTasksURL = fs::path(dir.path()) / "support" / "hidden-tasks.json";
  open();
  // No connector reports this folder as a project; it is known just through this one task.
  store->upsert(record("codex:a", TaskStatus::completed, "2024-05-01T08:00:00Z", "/work/only-task"),
                false);
  store->reconcile(TaskSource::claude, {}, {project(repo, "2024-05-01T09:00:00Z")});
  subscribe();

  store->removeProject("/work/only-task/");
  EXPECT_EQ(kinds(delivered()), std::vector{Event::Kind::snapshot});
  const std::string saved = readFile(dir / "support" / "removed-projects.json");
  EXPECT_NE(saved.find(R"("cutoff":"2024-05-01T08:00:00Z")"), std::string::npos)
      << "known only through its task: the task's time is the last use. " << saved;
  EXPECT_TRUE(store->snapshot().tasks.empty());
  // Removing a dismissed project again is a quiet no-op, unlike the unknown paths below, which
  // throw.
  store->removeProject("/work/only-task");
  EXPECT_TRUE(delivered().empty()) << "already removed: nothing happens";

  for (const std::string &unknown : {std::string("/work/nothing"), std::string(home)}) {
    // Caught by hand because the message and the private-detail flag are checked as well as the
    // type.
    try {
      store->removeProject(unknown);
      ADD_FAILURE() << unknown;
    } catch (const ConnectorError &error) {
      EXPECT_EQ(error.message(), "本机没有这个项目");
      EXPECT_FALSE(error.containsPrivateDetail());
    }
  }

  // The dismissal cannot be written: the project stays listed and the error goes on.
  fs::remove(dir / "support" / "removed-projects.json");
  // A directory under the file's name makes the write fail. The project must then remain listed,
  // or it would vanish now and come back at the next start.
  fs::create_directory(dir / "support" / "removed-projects.json");
  EXPECT_ANY_THROW(store->removeProject(repo));
  EXPECT_EQ(paths(store->snapshot().projects), std::vector<std::string>{repo});
}

TEST_F(TaskStoreProjects, DamagedDismissalFileIsKeptAsideAndReplacedByTheNextDismissal) {
  configuration.hiddenTasksURL = dir / "hidden-tasks.json";
  // Written before open(), because the file is read while the store is being built; the captured
  // error output covers just that step.
  dir.write("removed-projects.json", "{broken");
  ::testing::internal::CaptureStderr();
  open();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("removed-projects.json 解析失败"),
            std::string::npos);
  store->reconcile(TaskSource::codex, {}, {project(repo, "2024-05-01T09:00:00Z")});
  EXPECT_EQ(store->snapshot().projects.size(), 1u) << "no dismissals";
  // The damaged content counts as no dismissals, so the project was listed and can be dismissed,
  // which writes a new, readable file.
  store->removeProject(repo);
  auto fresh = ProtocolJSON::decode<ListDismissals>(readFile(dir / "removed-projects.json"));
  EXPECT_TRUE(fresh.hidesProject(agentId, repo));
  int kept = 0;
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    // The comparison adds 1 for a matching name and 0 for others. One match means the damaged file
    // was set aside once and not again by the later write.
    kept += entry.path().filename().string().starts_with("removed-projects.json.damaged-");
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(TaskStoreProjects, AutoApproveFollowsProjectsNotFoldersOutsideThem) {
  configuration.autoApproveURL = dir / "auto-approve.json";
  open();
  EXPECT_EQ(store->autoApproveProject(" \n\t"), std::nullopt);
  // Surrounding blanks and the trailing slash are cut before the worktree is traced to its
  // repository.
  EXPECT_EQ(store->autoApproveProject(" /work/repo/.claude/worktrees/wt1/ "), repo);
  // The home folder is no project, so automatic approval cannot be switched on for everything
  // beneath it by this path.
  EXPECT_EQ(store->autoApproveProject(home), std::nullopt);

  store->upsert(record("codex:a"), false);
  subscribe();
  EXPECT_EQ(kinds(store->setAutoApprove(true, "/work/repo/")), std::vector{Event::Kind::snapshot});
  EXPECT_TRUE(store->setAutoApprove(true, repo).empty()) << "already on";
  // The path was given with a trailing slash but is stored without it, so either spelling finds
  // the same entry.
  EXPECT_EQ(readFile(dir / "auto-approve.json"), R"({"projects":["/work/repo"],"version":1})");
  EXPECT_TRUE(store->isAutoApproveEnabled("/work/repo/"));
  EXPECT_EQ(store->task("codex:a")->autoApprove, true) << "stored tasks follow";
  EXPECT_TRUE(store->autoApproves("codex:a", std::nullopt));
  // For a task the store does not know, the given path decides; with neither a known task nor a
  // path, the answer is no.
  EXPECT_TRUE(store->autoApproves("codex:unknown", "/work/repo/.claude/worktrees/wt9"));
  EXPECT_FALSE(store->autoApproves("codex:unknown", std::nullopt));
  store->setAutoApprove(false, repo);
  EXPECT_FALSE(store->autoApproves("codex:a", std::nullopt));
}

TEST_F(TaskStoreProjects, SwitchingAKindOffEmptiesItAndOnChangesNothingElse) {
  open();
  store->reconcile(TaskSource::codex, {record("codex:a"), record("codex:live")},
                   {project(repo, "2024-05-01T09:00:00Z")});
  store->upsert(record("claude:x"), false);
  // Claimed so that the owner check below can show that switching the kind off also gives up live
  // ownership.
  store->claimLive("codex:live", UUID::random());
  subscribe();

  auto off = store->setConnectorEnabled(ConnectorKind::codex, false);
  EXPECT_EQ(kinds(off), (std::vector{Event::Kind::taskRemoved, Event::Kind::taskRemoved,
                                     Event::Kind::snapshot}));
  EXPECT_EQ(store->owner("codex:live"), TaskOwner::observer);
  EXPECT_TRUE(off.back().snapshot->projects.empty());
  EXPECT_EQ(off.back().snapshot->tasks.size(), 1u);
  // The events returned to the caller are the same ones, in the same order, that the subscriber
  // receives.
  EXPECT_EQ(delivered(), off);

  auto on = store->setConnectorEnabled(ConnectorKind::codex, true);
  EXPECT_EQ(kinds(on), std::vector{Event::Kind::snapshot});
  // Switching on what is already on still answers with a snapshot.
  EXPECT_EQ(kinds(store->setConnectorEnabled(ConnectorKind::codex, true)),
            std::vector{Event::Kind::snapshot});
  // codex:a was running before the switch-off. Had that record survived, this would look like a
  // task that just finished and would notify; after the switch-off it is simply new.
  auto first = store->reconcile(TaskSource::codex, {record("codex:a", TaskStatus::completed)}, {});
  EXPECT_TRUE(notifications(first).empty()) << "filled again as a first reconciliation";
}

TEST_F(TaskStoreProjects, SwitchingAnAcpAgentOffRemovesOnlyItsTasks) {
  open();
  // The higher id is passed first, and the removals below still come in id order, so their
  // sequence does not depend on the input.
  store->reconcileAcp({record("acp:alpha:2"), record("acp:alpha:1"), record("acp:beta:1")}, {},
                      {"alpha", "beta"});
  store->claimLive("acp:alpha:2", std::nullopt);
  auto off = store->setAcpConnectorEnabled("alpha", false);
  ASSERT_EQ(kinds(off), (std::vector{Event::Kind::taskRemoved, Event::Kind::taskRemoved,
                                     Event::Kind::snapshot}));
  EXPECT_EQ(off[0].taskId, "acp:alpha:1");
  EXPECT_EQ(off[1].taskId, "acp:alpha:2");
  EXPECT_TRUE(store->task("acp:beta:1"));
  EXPECT_EQ(store->owner("acp:alpha:2"), TaskOwner::observer);
}

// The visible list is kept between snapshots; a switch changed in the registry alone (as the ACP
// hub's discovery does) still shows in the next snapshot and in the waiting count.
TEST_F(TaskStoreProjects, VisibleTasksFollowSwitchesChangedOnlyInTheRegistry) {
  open();
  store->upsert(record("codex:a", TaskStatus::waitingApproval), false);
  store->reconcileAcp({record("acp:alpha:1", TaskStatus::waitingInput), record("acp:beta:1")}, {},
                      {"alpha", "beta"});
  // Sorted here, so the comparisons concern which tasks are visible and not their order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto &task : store->snapshot().tasks) {
      out.push_back(task.id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"acp:alpha:1", "acp:beta:1", "codex:a"}));
  // codex:a waits for approval and acp:alpha:1 for input; both kinds of waiting count, the running
  // beta task does not.
  EXPECT_EQ(store->pendingCount(), 2u);

  registry->setAcpEntries({{"beta", "Beta"}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"acp:beta:1", "codex:a"}));
  EXPECT_EQ(store->pendingCount(), 1u);
  registry->setEnabled(false, ConnectorKind::codex);
  EXPECT_EQ(ids(), std::vector<std::string>{"acp:beta:1"});
  EXPECT_EQ(store->pendingCount(), 0u);
  registry->setEnabled(true, ConnectorKind::codex);
  // The task returns without a new reconciliation, because the registry switch hid it and the
  // store kept the record.
  EXPECT_EQ(ids(), (std::vector<std::string>{"acp:beta:1", "codex:a"}));
}

// The overview the host reads at every refresh: the snapshot's connectors and visible tasks, in
// one list that stays the same while nothing visible changed and is made anew after a change.
TEST_F(TaskStoreProjects, OverviewSharesTheVisibleListUntilAVisibleTaskChanges) {
  open();
  store->upsert(record("codex:a", TaskStatus::running, "2024-05-01T09:00:00Z"), false);
  store->upsert(record("codex:b", TaskStatus::waitingApproval, "2024-05-01T09:10:00Z"), false);
  const auto first = store->overview();
  const Snapshot snapshot = store->snapshot();
  EXPECT_EQ(first.connectors, snapshot.agents.front().connectors);
  // Here the pointers are followed to compare contents; the next check compares the pointers
  // themselves, so an equal but rebuilt list would fail it.
  EXPECT_EQ(*first.tasks, snapshot.tasks);
  EXPECT_EQ(store->overview().tasks, first.tasks) << "nothing changed: the same list";

  // The new time, 09:20, moves codex:a ahead of codex:b at 09:10, so both the content and the
  // order change.
  store->upsert(record("codex:a", TaskStatus::completed, "2024-05-01T09:20:00Z"), false);
  const auto updated = store->overview();
  EXPECT_NE(updated.tasks, first.tasks);
  EXPECT_EQ(updated.tasks->front().id, "codex:a");
  // A change builds a new list and does not edit the shared one, so a reader still holding the old
  // pointer sees no change under it.
  EXPECT_EQ(first.tasks->front().id, "codex:b") << "a list read earlier is left as it was";

  store->hide("codex:b");
  const auto hidden = store->overview();
  EXPECT_NE(hidden.tasks, updated.tasks);
  EXPECT_EQ(hidden.tasks->size(), 1u);

  // No task record changes here, so the cached list must also be checked against the switches, or
  // codex:a would still be shown.
  registry->setEnabled(false, ConnectorKind::codex);
  const auto switchedOff = store->overview();
  EXPECT_NE(switchedOff.tasks, hidden.tasks);
  EXPECT_TRUE(switchedOff.tasks->empty());
  EXPECT_EQ(switchedOff.connectors, store->snapshot().agents.front().connectors);
}

} // namespace
} // namespace kestro::testing
