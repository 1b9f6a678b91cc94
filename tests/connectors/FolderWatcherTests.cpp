// The folder watcher on a real folder: inotify events are queued by the file calls the test
// makes, while the quiet time and the polling period run on the virtual clock.

#include <fstream>

#include <gtest/gtest.h>

#include "connectors/FolderWatcher.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;

class FolderWatcherTest : public ::testing::Test {
protected:
  std::shared_ptr<FolderWatcher> watcher(bool forcePolling = false, bool createFolder = true) {
    FolderWatcher::Options options;
    options.clock = loop.clock;
    options.forcePolling = forcePolling;
    options.createFolder = createFolder;
    auto made = FolderWatcher::make(
        loop.context.get_executor(), folder(), std::chrono::milliseconds(500),
        [this] { ++callbacks; }, options);
    made->start();
    settle(); // the watch or the poller gets going
    return made;
  }
  std::filesystem::path folder() const { return dir / "home" / ".kestro" / "agents"; }
  void save(const std::string &name, const std::string &content) {
    std::ofstream(folder() / name) << content;
  }
  // Handles what is ready. No real-time wait is needed: the kernel queues every notification
  // of a file call before the call returns, and one read of the watch takes all that are queued.
  void settle() { runReady(loop.context); }

  TempDir dir{"kestro-watch"};
  kestro::testing::VirtualTimeLoop loop;
  int callbacks = 0;
};

TEST_F(FolderWatcherTest, ABurstOfSavesGivesOneCallbackAfterTheQuietTime) {
  auto watching = watcher();
  ASSERT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(watching->isPolling());
  watching->start(); // a second start sets up nothing more

  for (int round = 1; round <= 3; ++round) {
    const auto before = watching->changesNoticed();
    save("a.json", "{\"version\": " + std::to_string(round) + "}");
    ASSERT_TRUE(loop.runUntil([&] { return watching->changesNoticed() > before; }));
    settle();
    loop.clock->advance(400ms); // within the quiet time of the last save
    EXPECT_EQ(callbacks, 0);
  }
  loop.clock->advance(100ms);
  EXPECT_EQ(callbacks, 1);
  loop.clock->advance(5s);
  EXPECT_EQ(callbacks, 1);

  // Renaming and deleting count as well.
  std::filesystem::rename(folder() / "a.json", folder() / "b.json");
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 1; }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 2);
  std::filesystem::remove(folder() / "b.json");
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 1; }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 3);
}

TEST_F(FolderWatcherTest, PollingNoticesEntriesAddedChangedAndRemoved) {
  auto watching = watcher(true);
  EXPECT_TRUE(watching->isPolling());
  save("a.json", "{}");
  loop.clock->advance(2s); // the tick sees the new entry
  EXPECT_EQ(callbacks, 0);
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 1);

  save("a.json", "{\"name\": \"longer\"}");
  loop.clock->advance(2500ms);
  EXPECT_EQ(callbacks, 2);
  loop.clock->advance(10s); // nothing changed
  EXPECT_EQ(callbacks, 2);

  // The folder deleted under the poller: re-created empty, and the loss of the entry reported.
  std::filesystem::remove_all(folder());
  loop.clock->advance(2500ms);
  EXPECT_EQ(callbacks, 3);
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

TEST_F(FolderWatcherTest, AFolderDeletedUnderTheWatchIsWatchedOnByPolling) {
  auto watching = watcher();
  ASSERT_FALSE(watching->isPolling());
  std::filesystem::remove_all(folder());
  ASSERT_TRUE(loop.runUntil([&] { return watching->isPolling(); }));
  EXPECT_FALSE(std::filesystem::exists(folder())); // not at once: its owner may be replacing it
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 1); // the deletion itself
  loop.clock->advance(1500ms);
  EXPECT_TRUE(std::filesystem::is_directory(folder())); // the first tick made it again

  save("late.json", "{}");
  loop.clock->advance(2s);
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 2);
}

// A folder deleted and at once put back by its owner (rm -rf and mv, a link into a dotfiles
// folder) is the one watched: the watcher made the folder again the moment the deletion was
// seen, so the link could not be made and a moved folder landed inside the empty one, out of
// discovery's sight.
TEST_F(FolderWatcherTest, AFolderPutBackRightAfterItsDeletionIsTheOneWatched) {
  auto watching = watcher();
  const auto kept = dir / "dotfiles" / "agents";
  std::filesystem::create_directories(kept);
  std::filesystem::remove_all(folder());
  ASSERT_TRUE(loop.runUntil([&] { return watching->isPolling(); }));
  std::error_code error;
  std::filesystem::create_directory_symlink(kept, folder(), error);
  ASSERT_FALSE(error) << error.message();

  loop.clock->advance(2s); // the tick finds the folder and watches it by notifications again
  EXPECT_FALSE(watching->isPolling());
  loop.clock->advance(500ms);
  const int before = callbacks;
  const auto noticed = watching->changesNoticed();
  std::ofstream(kept / "a.json") << "{}";
  ASSERT_TRUE(loop.runUntil([&] { return watching->changesNoticed() > noticed; }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, before + 1);
}

// A missing folder of another program is awaited through the nearest folder above it that is
// there, piece by piece of its path: no tick of the clock is needed to notice it, and what else
// appears up there wakes nothing.
TEST_F(FolderWatcherTest, AMissingFolderOfAnotherProgramIsNotMadeAndIsWatchedOnceItAppears) {
  auto watching = watcher(false, false);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_TRUE(watching->isAwaitingFolder());
  EXPECT_FALSE(watching->isPolling());
  loop.clock->advance(5s);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(callbacks, 0);

  // Other entries beside the awaited pieces, and a file where a folder is awaited, change nothing.
  std::ofstream(dir / "home.txt") << "x";
  std::filesystem::create_directories(dir / "home" / ".other");
  std::ofstream(dir / "home" / ".kestro") << "a file, not the folder";
  settle();
  EXPECT_TRUE(watching->isAwaitingFolder());
  std::filesystem::remove(dir / "home" / ".kestro");

  std::filesystem::create_directories(folder());
  save("settings.json", "{}");
  ASSERT_TRUE(loop.runUntil([&] { return !watching->isAwaitingFolder(); }));
  EXPECT_FALSE(watching->isPolling());
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 1);

  // No tick is needed any more.
  const auto before = watching->changesNoticed();
  save("settings.json", "{\"hooks\": {}}");
  ASSERT_TRUE(loop.runUntil([&] { return watching->changesNoticed() > before; }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 2);

  // Deleted again, with the folders above it: awaited again from what is left.
  std::filesystem::remove_all(dir / "home" / ".kestro");
  ASSERT_TRUE(loop.runUntil([&] { return watching->isAwaitingFolder(); }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 3);
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(loop.runUntil([&] { return !watching->isAwaitingFolder(); }));
  settle();
  loop.clock->advance(500ms);
  EXPECT_EQ(callbacks, 4);

  // Forced polling still polls.
  watching->stop();
  std::filesystem::remove_all(dir / "home");
  auto polled = watcher(true, false);
  EXPECT_TRUE(polled->isPolling());
  EXPECT_FALSE(polled->isAwaitingFolder());
}

TEST_F(FolderWatcherTest, NoCallbackAfterStopEvenWithAChangePending) {
  for (const bool polling : {false, true}) {
    callbacks = 0;
    auto watching = watcher(polling);
    save("x.json", std::to_string(polling));
    if (polling) {
      loop.clock->advance(2s);
    } else {
      ASSERT_TRUE(loop.runUntil([&] { return watching->changesNoticed() > 0; }));
    }
    watching->stop();
    watching->stop();
    save("y.json", "{}");
    settle();
    loop.clock->advance(10s);
    EXPECT_EQ(callbacks, 0) << polling;

    // A new start watches afresh.
    watching->start();
    settle();
    const auto before = watching->changesNoticed();
    save("z.json", "{}");
    loop.clock->advance(2s);
    ASSERT_TRUE(loop.runUntil([&] { return watching->changesNoticed() > before; }));
    settle();
    loop.clock->advance(500ms);
    EXPECT_EQ(callbacks, 1) << polling;
    watching->stop();
  }
}

} // namespace
} // namespace kestro
