/*
 * Covers the artifacts attached to tasks and the state the store keeps on disk. addArtifact
 * returns the artifacts it pushed out together with the events, so the tests check both, and then
 * the lists the store holds. Archive paths and the save delay go into the configuration before
 * open(), which also loads the files already there. Artifact and phone-task saves wait on the
 * fixture's clock, so a test advances it, flushes or shuts down before it reads the files back.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreFixture.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using TaskStoreArtifacts = TaskStoreTest;

Artifact artifact(std::string id, ArtifactKind kind = ArtifactKind::file,
                  std::string createdAt = "2024-05-01T09:00:00Z") {
  Artifact out;
  out.id = std::move(id);
  out.kind = kind;
  out.title = "title";
  out.createdAt = std::move(createdAt);
  return out;
}

// Reduces a list to its ids in order, so a comparison checks both membership and position.
std::vector<std::string> ids(const std::vector<Artifact> &artifacts) {
  std::vector<std::string> out;
  for (const auto &a : artifacts) {
    out.push_back(a.id);
  }
  return out;
}

TEST_F(TaskStoreArtifacts, AdditionReplacesByIdDisplacesSamePreviewsAndKeepsTen) {
  open();
  store->upsert(record("codex:a"), false);
  auto first = store->addArtifact("codex:a", artifact("img", ArtifactKind::image), "page");
  EXPECT_EQ(kinds(first.events), std::vector{Event::Kind::taskUpdated});
  EXPECT_EQ(ids(*first.events[0].task->artifacts), std::vector<std::string>{"img"});
  store->addArtifact("codex:a", artifact("p1", ArtifactKind::preview), "page");

  // Adding an id again replaces the entry and moves it to the front, as the newest come first. The
  // replaced artifact is not reported as displaced.
  auto replaced = store->addArtifact("codex:a", artifact("img", ArtifactKind::image), {});
  EXPECT_TRUE(replaced.displaced.empty());
  EXPECT_EQ(ids(store->artifacts("codex:a")), (std::vector<std::string>{"img", "p1"}));

  // p1 and p2 are previews with the same origin, so the new one pushes out the old. The image is
  // of another kind and stays.
  auto preview = store->addArtifact("codex:a", artifact("p2", ArtifactKind::preview), "page");
  EXPECT_EQ(ids(preview.displaced), std::vector<std::string>{"p1"}) << "the image stays";
  EXPECT_EQ(ids(store->artifacts("codex:a")), (std::vector<std::string>{"p2", "img"}));

  // Two artifacts are present already, so these eight fill the list to ten and nothing has to
  // leave yet.
  for (int n = 0; n < 8; ++n) {
    EXPECT_TRUE(
        store->addArtifact("codex:a", artifact("f" + std::to_string(n)), {}).displaced.empty());
  }
  // The eleventh pushes out the last in the list. That is img, since p2 and f0 to f7 were added
  // after it.
  auto eleventh = store->addArtifact("codex:a", artifact("f8"), {});
  EXPECT_EQ(ids(eleventh.displaced), std::vector<std::string>{"img"});
  EXPECT_EQ(store->artifacts("codex:a").size(), 10u);
  EXPECT_EQ(store->task("codex:a")->artifacts->size(), 10u);

  Artifact longTitle = artifact("long");
  longTitle.title = std::string(100, 'x');
  // No record for codex:b has been sent; its artifacts are kept all the same. The title is cut
  // from 100 characters to 80.
  store->addArtifact("codex:b", longTitle, {});
  EXPECT_EQ(store->artifacts("codex:b")[0].title, std::string(80, 'x'));

  // Removing an unknown artifact, or one of an unknown task, changes nothing and gives no event.
  EXPECT_TRUE(store->removeArtifact("codex:a", "nope").empty());
  EXPECT_TRUE(store->removeArtifact("codex:none", "f8").empty());
  EXPECT_EQ(kinds(store->removeArtifact("codex:a", "f8")), std::vector{Event::Kind::taskUpdated});
}

TEST_F(TaskStoreArtifacts, TwoHundredAndFirstTaskEvictsTheOneWithTheOldestArtifacts) {
  open();
  store->upsert(record("codex:oldest"), false);
  store->addArtifact("codex:oldest", artifact("o", ArtifactKind::file, "2024-04-01T00:00:00Z"), {});
  // With codex:oldest this makes 200 tasks holding artifacts, the most the store keeps. These 199
  // have no record, which artifacts do not need.
  for (int n = 1; n < 200; ++n) {
    store->addArtifact("codex:" + std::to_string(n), artifact("x" + std::to_string(n)), {});
  }
  store->upsert(record("codex:new"), false);
  // This artifact dates from March and the one of codex:oldest from April, so going by age alone
  // would evict the new task itself.
  auto added = store->addArtifact("codex:new",
                                  artifact("n", ArtifactKind::file, "2024-03-01T00:00:00Z"), {});
  EXPECT_EQ(ids(added.displaced), std::vector<std::string>{"o"});
  ASSERT_EQ(kinds(added.events), (std::vector{Event::Kind::taskUpdated, Event::Kind::taskUpdated}));
  // The evicted task has a record, so its loss of artifacts is announced too, after the event of
  // the task added to.
  EXPECT_EQ(added.events[1].task->id, "codex:oldest");
  EXPECT_EQ(added.events[1].task->artifacts, std::nullopt);
  EXPECT_EQ(ids(store->artifacts("codex:new")), std::vector<std::string>{"n"})
      << "the task added to is spared though its artifact is older";
}

TEST_F(TaskStoreArtifacts, ArtifactsExpireAtTheirTimeAndUnreadableTimesNever) {
  open();
  store->upsert(record("codex:a"), false);
  Artifact due = artifact("due");
  due.expiresAt = "2024-05-01T09:30:10Z";
  Artifact odd = artifact("odd");
  odd.expiresAt = "whenever";
  store->addArtifact("codex:a", odd, {});
  store->addArtifact("codex:a", due, {});
  // The clock starts at 09:30:00, so at 9 s the artifact is still valid. One second later the time
  // equals its expiry, which is enough to remove it.
  advance(9s);
  EXPECT_TRUE(store->pruneExpiredArtifacts().empty());
  advance(1s);
  EXPECT_EQ(kinds(store->pruneExpiredArtifacts()), std::vector{Event::Kind::taskUpdated});
  EXPECT_EQ(ids(store->artifacts("codex:a")), std::vector<std::string>{"odd"});

  due.id = "due2";
  due.expiresAt = "2024-05-01T09:30:20Z";
  store->addArtifact("codex:a", due, {});
  // Subscribing after the addition leaves the expiry as the one change that can be delivered. The
  // clock stands at 09:30:10, and ten more seconds reach the new expiry.
  subscribe();
  advance(10s);
  Snapshot snapshot = store->snapshot();
  EXPECT_EQ(ids(*snapshot.tasks[0].artifacts), std::vector<std::string>{"odd"});
  EXPECT_EQ(kinds(delivered()), std::vector{Event::Kind::taskUpdated})
      << "published by the snapshot";
}

TEST_F(TaskStoreArtifacts, PhoneStartedTasksKeepTheirFirstTimeAndTheNewest500) {
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  configuration.artifactSaveDelay = std::chrono::hours(1); // one write, by the flush below
  open();
  TaskRecord first = record("codex:0");
  // The watch origin is what puts a task on the phone-started list.
  first.origin = TaskOrigin::watch;
  store->upsert(first, false);
  // The second record comes a second later but does not renew the first time, so codex:0 remains
  // the oldest.
  advance(1s);
  first.status = TaskStatus::completed;
  store->upsert(first, false);
  // codex:0 was first seen at 09:30:00 and codex:n follows n seconds later. With 501 tasks for 500
  // places, codex:0 drops out.
  for (int n = 1; n <= 500; ++n) {
    TaskRecord task = record("codex:" + std::to_string(n));
    task.origin = TaskOrigin::watch;
    store->upsert(task, false);
    advance(1s);
  }
  store->upsert(record("codex:desktop"), false);
  TaskRecord again = record("codex:1", TaskStatus::completed); // seen again, later
  again.origin = TaskOrigin::watch;
  store->upsert(again, false);
  store->flushArtifacts();
  auto saved = PhoneTaskArchive::load(dir / "phone-tasks.json");
  EXPECT_EQ(saved.size(), 500u);
  EXPECT_FALSE(saved.contains("codex:0"));
  // Still one second after the start, although the task was sent again after the loop.
  EXPECT_EQ(saved["codex:1"], "2024-05-01T09:30:01Z");
  EXPECT_EQ(store->phoneStartedTasks().size(), 500u);
  EXPECT_EQ(store->phoneStartedTasks().front().id, "codex:1") << "visible order: updatedAt, id";
}

TEST_F(TaskStoreArtifacts, SavesAreDebouncedFlushedAndWrittenAtShutdown) {
  configuration.artifactsURL = dir / "artifacts.json";
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  open();
  store->addArtifact("codex:a", artifact("one"), {});
  clock->advance(500ms);
  store->addArtifact("codex:a", artifact("two"), {});
  EXPECT_FALSE(fs::exists(dir / "artifacts.json")) << "a change never writes at once";
  // The delay runs from the first change: 500 ms + 500 ms make the full second. The second change
  // joins the waiting save and does not restart it.
  clock->advance(500ms);
  EXPECT_EQ(ArtifactArchive::load(dir / "artifacts.json", clock->wallNow())["codex:a"].size(), 2u)
      << "both changes in the one write";
  EXPECT_EQ(clock->sleeperCount(), 0u) << "no second save was scheduled";

  store->addArtifact("codex:a", artifact("three"), {});
  store->flushArtifacts();
  EXPECT_EQ(ArtifactArchive::load(dir / "artifacts.json", clock->wallNow())["codex:a"].size(), 3u);
  // With the file removed, a save still waiting would give itself away by creating it again.
  fs::remove(dir / "artifacts.json");
  clock->advance(2s);
  EXPECT_FALSE(fs::exists(dir / "artifacts.json")) << "the flushed save does nothing later";

  // Both this artifact and the phone task are unsaved when shutdown begins, so shutdown itself has
  // to write the two files.
  store->addArtifact("codex:a", artifact("four"), {});
  TaskRecord phone = record("codex:p");
  phone.origin = TaskOrigin::watch;
  store->upsert(phone, false);
  runMain(context, store->shutdown());
  EXPECT_EQ(ArtifactArchive::load(dir / "artifacts.json", clock->wallNow())["codex:a"].size(), 4u);
  EXPECT_TRUE(PhoneTaskArchive::load(dir / "phone-tasks.json").contains("codex:p"));
}

TEST_F(TaskStoreArtifacts, SavedStateComesBackAtStartAndHidingDropsArtifacts) {
  configuration.artifactsURL = dir / "artifacts.json";
  configuration.phoneTasksURL = dir / "phone-tasks.json";
  configuration.hiddenTasksURL = dir / "hidden-tasks.json";
  configuration.autoApproveURL = dir / "auto-approve.json";
  // The saved path ends in a slash, yet the project is found under the path without it.
  dir.write("auto-approve.json", R"({"version":1,"projects":["/work/repo/"]})");
  // A preview is written to the file like the rest but does not come back at the start.
  Artifact preview = artifact("pv", ArtifactKind::preview);
  ArtifactArchive::save({{"codex:a", {{artifact("keep"), "o"}, {preview, "o"}}},
                         {"codex:b", {{artifact("b"), std::nullopt}}}},
                        dir / "artifacts.json");
  HiddenTaskArchive::save({{"codex:h", "2024-05-01T08:00:00Z"}}, dir / "hidden-tasks.json");
  PhoneTaskArchive::save({{"codex:p", "2024-05-01T08:00:00Z"}}, dir / "phone-tasks.json");
  open();
  EXPECT_EQ(ids(store->artifacts("codex:a")), std::vector<std::string>{"keep"});
  EXPECT_TRUE(store->isHidden("codex:h"));
  EXPECT_TRUE(store->isAutoApproveEnabled(repo));
  // Sent without the watch origin: the entry in the saved file is what makes it count as
  // phone-started.
  TaskRecord phone = record("codex:p");
  store->upsert(phone, false);
  EXPECT_EQ(store->phoneStartedTasks().size(), 1u);
  // Loaded artifacts wait under the task id and appear on the task once its record arrives.
  store->upsert(record("codex:a"), false);
  EXPECT_EQ(ids(*store->task("codex:a")->artifacts), std::vector<std::string>{"keep"});

  // Hiding works for a task without a record. The hidden list is on disk straight away, while the
  // artifacts file follows after the usual delay.
  store->hide("codex:b");
  EXPECT_TRUE(store->artifacts("codex:b").empty());
  EXPECT_TRUE(HiddenTaskArchive::load(dir / "hidden-tasks.json").contains("codex:b"))
      << "written at once";
  clock->advance(1s);
  EXPECT_FALSE(ArtifactArchive::load(dir / "artifacts.json", clock->wallNow()).contains("codex:b"));
}

} // namespace
} // namespace kestro::testing
