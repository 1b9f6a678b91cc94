#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "connector_kit/files/DirectoryProbe.hpp"
#include "async/TaskHandle.hpp"
#include "support/VirtualClock.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Access = DirectoryProbe::Access;
using std::chrono::seconds;

TEST(DirectoryProbe, ClassifiesListingErrors) {
  struct Case {
    std::vector<int> codes;
    std::optional<Access> access;
  } cases[] = {
      {{EPERM}, Access::denied},
      {{EACCES}, Access::unreadable},
      {{EACCES, EPERM}, Access::denied},
      {{EACCES, ENOENT}, Access::unreadable},
      {{ENOENT}, Access::missing},
      {{ENOTDIR}, Access::missing},
      {{EIO}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DirectoryProbe::classifyListingError(c.codes), c.access);
  }
}

TEST(DirectoryProbe, ListsRealFolders) {
  testing::TempDir dir;
  dir.write("file", "x");
  fs::create_directories(dir / "empty");
  EXPECT_EQ(DirectoryProbe::liveAccess(dir.path().string()), Access::readable);
  EXPECT_EQ(DirectoryProbe::liveAccess((dir / "empty").string()), Access::readable);
  EXPECT_EQ(DirectoryProbe::liveAccess((dir / "missing").string()), Access::missing);
  EXPECT_EQ(DirectoryProbe::liveAccess((dir / "file" / "below").string()), Access::missing);

  // A folder without read rights, listed by a user the permissions apply to.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directories(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::none);
  auto result = testing::runUnprivileged({testing::builtProgram("platform_fixture").string(),
                                          "probe-access", (dir / "closed").string()});
  EXPECT_EQ(result.output, "unreadable\n");
}

TEST(DirectoryProbe, ClassifiesFolders) {
  DirectoryProbe::UserFolders folders{"/home/me/Desktop", "/home/me/Documents",
                                      "/home/me/Downloads"};
  auto types = [](const std::string &path) -> std::optional<std::string> {
    if (path.starts_with("/mnt/share")) {
      return "cifs";
    }
    return path.starts_with("/media") ? std::optional<std::string>("vfat") : std::nullopt;
  };
  struct Case {
    const char *path;
    FailureFolder folder;
  } cases[] = {
      {"/home/me/Desktop", FailureFolder::desktop},
      {"/home/me/Desktop/app/", FailureFolder::desktop},
      {"/home/me/DesktopOld/app", FailureFolder::other},
      {"/home/me/Documents/x", FailureFolder::documents},
      {"/home/me/Downloads", FailureFolder::downloads},
      {"/home/me/Library/Mobile Documents/x", FailureFolder::iCloudDrive},
      {"/mnt/share/project", FailureFolder::networkVolume},
      {"/mnt/disk/project", FailureFolder::removableVolume},
      {"/media/me/USB/project", FailureFolder::removableVolume},
      {"/run/media/me/USB", FailureFolder::removableVolume},
      {"/home/me/code", FailureFolder::other},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DirectoryProbe::classify(c.path, "/home/me/", folders, types).value(), c.folder)
        << c.path;
  }

  testing::TempDir home;
  home.write(".config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                       "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                                       "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  auto local = DirectoryProbe::UserFolders::forHome(home.path().string());
  EXPECT_EQ(local.desktop, home.path().string() + "/桌面");
  EXPECT_EQ(local.documents, home.path().string() + "/Documents");
  // A special folder set to the home folder itself does not make the home a download folder.
  EXPECT_EQ(
      DirectoryProbe::classify(home.path().string() + "/code", home.path().string(), local, nullptr)
          .value(),
      FailureFolder::other);
}

TEST(DirectoryProbe, FindsTheMountOfAPath) {
  const std::string table =
      "22 1 0:21 / / rw - ext4 /dev/vda rw\n"
      "30 22 0:30 / /mnt/my\\040share rw,relatime shared:5 - cifs //srv/share rw\n"
      "31 22 0:31 / /mnt/my rw - vfat /dev/sdb1 rw\n";
  EXPECT_EQ(DirectoryProbe::mountFilesystemType("/mnt/my share/x", table), "cifs");
  EXPECT_EQ(DirectoryProbe::mountFilesystemType("/mnt/my/x", table), "vfat");
  EXPECT_EQ(DirectoryProbe::mountFilesystemType("/mnt/myself", table), "ext4");
  EXPECT_EQ(DirectoryProbe::mountFilesystemType("/x", ""), std::nullopt);
}

// Runs `diagnose` as a task on the context and returns a way to read its result.
struct Diagnosis {
  std::optional<std::optional<FailureDiagnosis>> result;
  TaskHandle task;
};

std::shared_ptr<Diagnosis> start(boost::asio::io_context &io, DirectoryProbe probe,
                                 std::string path) {
  auto diagnosis = std::make_shared<Diagnosis>();
  diagnosis->task = spawnTask(io.get_executor(), [diagnosis, probe, path]() -> Awaitable<void> {
    diagnosis->result = co_await probe.diagnose(path);
  });
  return diagnosis;
}

// Runs the context until the diagnosis is in (the access test answers from its own thread).
void settle(boost::asio::io_context &io, const Diagnosis &diagnosis) {
  for (int i = 0; i < 10000 && !diagnosis.result; ++i) {
    runReady(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(DirectoryProbe, MapsTheAccessTestToADiagnosis) {
  boost::asio::io_context io;
  std::atomic<int> calls = 0;
  std::map<std::string, Access> answers = {{"/home/me/Desktop/app", Access::denied},
                                           {"/gone", Access::missing},
                                           {"/closed", Access::unreadable},
                                           {"/fine", Access::readable}};
  DirectoryProbe probe;
  probe.clock = std::make_shared<VirtualClock>(io);
  probe.access = [&](const std::string &path) -> std::optional<Access> {
    ++calls;
    auto found = answers.find(path);
    return found == answers.end() ? std::nullopt : std::optional<Access>(found->second);
  };
  probe.folder = [](const std::string &path) {
    return DirectoryProbe::classify(path, "/home/me", {"/home/me/Desktop", "", ""}, nullptr);
  };
  struct Case {
    const char *path;
    std::optional<FailureDiagnosis> diagnosis;
  } cases[] = {
      {"/home/me/Desktop/app", FailureDiagnosis::folderAccessDenied(FailureFolder::desktop)},
      {"/gone", FailureDiagnosis::projectMissing()},
      {"/closed", FailureDiagnosis{FailureKind::folderAccessDenied, std::nullopt, std::nullopt}},
      {"/fine", std::nullopt},
      {"/odd", std::nullopt},
  };
  for (const auto &c : cases) {
    auto diagnosis = start(io, probe, c.path);
    settle(io, *diagnosis);
    ASSERT_TRUE(diagnosis->result) << c.path;
    EXPECT_EQ(*diagnosis->result, c.diagnosis) << c.path;
  }
  EXPECT_EQ(calls, 5);
  auto empty = start(io, probe, "");
  settle(io, *empty);
  ASSERT_TRUE(empty->result);
  EXPECT_EQ(*empty->result, std::nullopt);
  EXPECT_EQ(calls, 5);
}

TEST(DirectoryProbe, AHungTestTimesOutAndBlocksNoSecondTest) {
  boost::asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(io);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  DirectoryProbe probe;
  probe.clock = clock;
  probe.access = [&calls, released](const std::string &) -> std::optional<Access> {
    ++calls;
    released.wait(); // a listing stuck on an unresponsive mount
    return Access::missing;
  };

  auto first = start(io, probe, "/net/hung");
  runReady(io);
  EXPECT_FALSE(first->result);
  clock->advance(seconds(2));
  ASSERT_TRUE(first->result);
  EXPECT_EQ(*first->result, std::nullopt);

  auto second = start(io, probe, "/net/hung");
  runReady(io);
  ASSERT_TRUE(second->result);
  EXPECT_EQ(*second->result, std::nullopt);

  // A caller cancelled while it waits is let go at once.
  auto other = start(io, probe, "/net/other");
  runReady(io);
  other->task.cancel();
  runReady(io);
  ASSERT_TRUE(other->result);
  EXPECT_EQ(*other->result, std::nullopt);

  release.set_value();
  for (int i = 0; i < 10000 && (DirectoryProbe::isTesting("/net/hung") ||
                                DirectoryProbe::isTesting("/net/other"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(calls, 2);
  auto third = start(io, probe, "/net/hung");
  settle(io, *third);
  EXPECT_EQ(*third->result, FailureDiagnosis::projectMissing());
  EXPECT_EQ(calls, 3);
}

} // namespace
} // namespace kestro
