#include <gtest/gtest.h>

#include <filesystem>

#include "host_kit/paths/HostPaths.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

TEST(HostPaths, TheSupportFolderFollowsAnAbsoluteXdgDataHome) {
  HostPaths paths({{"XDG_DATA_HOME", "/data/local"}}, "/home/ana", "1000");
  EXPECT_EQ(paths.configDirectory, fs::path("/data/local/Kestro"));
  EXPECT_EQ(paths.dataDirectory, paths.configDirectory);
  EXPECT_EQ(paths.runtimeDirectory, fs::path("/data/local/Kestro/run"));
  EXPECT_EQ(paths.runtimeCandidates, std::vector<fs::path>{paths.runtimeDirectory});
  EXPECT_EQ(paths.binDirectory, fs::path("/home/ana/.local/lib/kestro"));

  // Lock, settings, credentials, log and update check side by side; the pid file and the
  // admin socket in the runtime folder.
  EXPECT_EQ(paths.lockFileURL(), fs::path("/data/local/Kestro/daemon.lock"));
  EXPECT_EQ(paths.settingsURL(), fs::path("/data/local/Kestro/settings.json"));
  EXPECT_EQ(paths.credentialsURL(), fs::path("/data/local/Kestro/credentials.dat"));
  EXPECT_EQ(paths.logFileURL(), fs::path("/data/local/Kestro/daemon.log"));
  EXPECT_EQ(paths.updateCheckURL(), fs::path("/data/local/Kestro/update-check.json"));
  EXPECT_EQ(paths.pidFileURL(), fs::path("/data/local/Kestro/run/daemon.pid"));
  EXPECT_EQ(paths.pidFileCandidates(), std::vector<fs::path>{paths.pidFileURL()});
  EXPECT_EQ(paths.adminSocketPath(), fs::path("/data/local/Kestro/run/kestro-admin-1000.sock"));
  EXPECT_EQ(paths.adminSocketCandidates(), std::vector<fs::path>{paths.adminSocketPath()});
  EXPECT_EQ(paths.binaryURL(), fs::path("/home/ana/.local/lib/kestro/kestro"));
  EXPECT_EQ(paths.windowedBinaryURL(), fs::path("/home/ana/.local/lib/kestro/kestrow"));
}

TEST(HostPaths, ARelativeOrEmptyXdgDataHomeFallsBackToTheHomeFolder) {
  for (const Environment &environment : {Environment{}, Environment{{"XDG_DATA_HOME", "share"}},
                                         Environment{{"XDG_DATA_HOME", ""}}}) {
    HostPaths paths(environment, "/home/ana", "1000");
    EXPECT_EQ(paths.dataDirectory, fs::path("/home/ana/.local/share/Kestro"));
  }
}

TEST(HostPaths, WithoutAKeyTheUserNameStandsInReducedToLettersAndNumbers) {
  EXPECT_EQ(HostPaths({{"USER", "ana maria!"}}, "/home/ana", std::nullopt).userKey, "anamaria");
  EXPECT_EQ(HostPaths({{"USER", "Zoë_李-٣ ½/x"}}, "/h", std::nullopt).userKey, "Zoë_李-٣½x");
  EXPECT_EQ(HostPaths({}, "/h", std::nullopt).userKey, "user");
  HostPaths keyed({{"USER", "ana"}}, "/h", "a b");
  EXPECT_EQ(keyed.userKey, "a b");
}

TEST(HostPaths, EqualInputsGiveEqualPaths) {
  const Environment environment = {{"XDG_DATA_HOME", "/d"}};
  EXPECT_EQ(HostPaths(environment, "/h", "1"), HostPaths(environment, "/h", "1"));
  EXPECT_NE(HostPaths(environment, "/h", "1"), HostPaths(environment, "/h", "2"));
}

TEST(HostPaths, ThePrivateFolderIsMadeOwnerOnly) {
  testing::TempDir dir("kestro-paths");
  const fs::path folder = dir / "a" / "b";
  HostPaths::makePrivateDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::all);
  HostPaths::makePrivateDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  dir.write("file", "x");
  EXPECT_ANY_THROW(HostPaths::makePrivateDirectory(dir / "file"));
}

} // namespace
} // namespace kestro
