/*
 * Checks how a user's folders, files and socket paths are derived from an environment, a home
 * folder and an optional user key, and how private folders are made on disk. The path tests pass
 * in literal values and compare the results, so they do not depend on who runs them. For sockets
 * the order of the candidates matters: the first is the path a program uses itself, the others are
 * further places to look for a socket. The folder tests work with real links and modes inside a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host_kit/paths/HostPaths.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// XDG_DATA_HOME moves the data, settings and runtime folders together, while the program folder
// stays below the home folder.
TEST(HostPaths, TheSupportFolderFollowsAnAbsoluteXdgDataHome) {
  HostPaths paths({{"XDG_DATA_HOME", "/data/local"}}, "/home/ana", "1000");
  EXPECT_EQ(paths.configDirectory, fs::path("/data/local/Kestro"));
  EXPECT_EQ(paths.dataDirectory, paths.configDirectory);
  EXPECT_EQ(paths.runtimeDirectory, fs::path("/data/local/Kestro/run"));
  // With a path this short the folder's own "run" is the sole candidate; the tests with a long
  // home show when others replace it.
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
  // The user key, here "1000", is part of the socket's file name.
  EXPECT_EQ(paths.adminSocketPath(), fs::path("/data/local/Kestro/run/kestro-admin-1000.sock"));
  EXPECT_EQ(paths.adminSocketCandidates(), std::vector<fs::path>{paths.adminSocketPath()});
  EXPECT_EQ(paths.binaryURL(), fs::path("/home/ana/.local/lib/kestro/kestro"));
  EXPECT_EQ(paths.windowedBinaryURL(), fs::path("/home/ana/.local/lib/kestro/kestrow"));
}

TEST(HostPaths, ARelativeOrEmptyXdgDataHomeFallsBackToTheHomeFolder) {
  // All three must give the same default: not set, relative and empty. A relative value would
  // otherwise depend on the folder the program was started in.
  for (const Environment &environment : {Environment{}, Environment{{"XDG_DATA_HOME", "share"}},
                                         Environment{{"XDG_DATA_HOME", ""}}}) {
    HostPaths paths(environment, "/home/ana", "1000");
    EXPECT_EQ(paths.dataDirectory, fs::path("/home/ana/.local/share/Kestro"));
  }
}

TEST(HostPaths, ARelativeOrEmptyHomeFallsBackToTheUsersHomeFolder) {
  // Without HOME the folder comes from another source, which gives a reference value that fits
  // whatever machine runs the test.
  const fs::path fromDatabase = HostPaths::forCurrentUser({}).home;
  // Guards the comparisons below, which would also succeed if both sides were equally useless.
  ASSERT_TRUE(fromDatabase.is_absolute());
  for (const char *home : {"", "home/ana", "."}) {
    EXPECT_EQ(HostPaths::forCurrentUser({{"HOME", home}}).home, fromDatabase) << home;
  }
  EXPECT_EQ(HostPaths::forCurrentUser({{"HOME", "/home/ana"}}).home, fs::path("/home/ana"));
}

// Letters and digits of any script survive, as do the underscore and the hyphen; blanks, the slash
// and the exclamation mark are dropped. With no user name at all the key is "user".
TEST(HostPaths, WithoutAKeyTheUserNameStandsInReducedToLettersAndNumbers) {
  EXPECT_EQ(HostPaths({{"USER", "ana maria!"}}, "/home/ana", std::nullopt).userKey, "anamaria");
  EXPECT_EQ(HostPaths({{"USER", "Zoë_李-٣ ½/x"}}, "/h", std::nullopt).userKey, "Zoë_李-٣½x");
  EXPECT_EQ(HostPaths({}, "/h", std::nullopt).userKey, "user");
  // A key that is passed in wins over the user name and is not reduced, so its blank stays.
  HostPaths keyed({{"USER", "ana"}}, "/h", "a b");
  EXPECT_EQ(keyed.userKey, "a b");
}

TEST(HostPaths, SocketsOfALongHomeFolderMoveToAShortPerUserFolder) {
  // The prefix has 6 bytes and the name 114. That alone exceeds what a socket address can hold,
  // before any folder or file name is added.
  const std::string longHome = "/home/" + std::string(114, 'a'); // 120 bytes
  struct Case {
    Environment environment;
    // Expected parent folders in order. An absolute XDG_RUNTIME_DIR puts the session's folder
    // first; otherwise /tmp comes first and the session's folder is guessed from the user id.
    std::vector<fs::path> folders;
  } cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, {"/run/user/1000/kestro", "/tmp/kestro-1000"}},
      {{{"XDG_RUNTIME_DIR", "relative"}}, {"/tmp/kestro-1000", "/run/user/1000/kestro"}},
      {{}, {"/tmp/kestro-1000", "/run/user/1000/kestro"}},
  };
  for (const auto &c : cases) {
    HostPaths paths(c.environment, longHome, "1000");
    const auto candidates = paths.adminSocketCandidates();
    ASSERT_EQ(candidates.size(), c.folders.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      EXPECT_EQ(candidates[i].parent_path(), c.folders[i]);
      // The leading hyphen shows that something is put before the usual name. In a folder shared
      // by several support folders the plain name would collide.
      EXPECT_TRUE(candidates[i].filename().string().ends_with("-kestro-admin-1000.sock"));
      // A Linux socket address has 108 bytes for the path, one of which is left for the
      // terminating zero.
      EXPECT_LE(candidates[i].native().size(), 107u);
    }
    EXPECT_EQ(paths.adminSocketPath(), candidates.front());
    EXPECT_EQ(paths.socketPaths("tray.sock").front().parent_path(), c.folders.front());
  }
  // Two support folders of one user never share a socket; a short home keeps its own folder.
  HostPaths other({{"XDG_DATA_HOME", longHome + "/other"}}, longHome, "1000");
  // Neither side has XDG_RUNTIME_DIR, so the folder is the same for both and the file names have
  // to differ.
  EXPECT_NE(other.adminSocketPath(), HostPaths({}, longHome, "1000").adminSocketPath());
  // A set XDG_RUNTIME_DIR changes nothing as long as the path below the support folder is short
  // enough.
  EXPECT_EQ(HostPaths({{"XDG_RUNTIME_DIR", "/run/user/1"}}, "/home/ana", "1").adminSocketPath(),
            fs::path("/home/ana/.local/share/Kestro/run/kestro-admin-1.sock"));
}

// A command line started without XDG_RUNTIME_DIR (sudo -u, cron, another login shell) still
// finds the sockets of a daemon and a tray started in the user's session, which had it; the
// other way round works as well. A daemon started without the variable keeps its /tmp folder.
TEST(HostPaths, ProgramsWithAndWithoutXdgRuntimeDirFindEachOthersSockets) {
  const std::string longHome = "/home/" + std::string(114, 'a');
  const Environment session = {{"XDG_RUNTIME_DIR", "/run/user/1000"}};
  for (const Environment &bare : {Environment{}, Environment{{"XDG_RUNTIME_DIR", "relative"}}}) {
    const HostPaths inSession(session, longHome, "1000");
    const HostPaths outside(bare, longHome, "1000");
    for (const std::string name : {"kestro-admin-1000.sock", "tray.sock"}) {
      SCOPED_TRACE(name);
      const auto fromOutside = outside.socketPaths(name);
      const auto fromSession = inSession.socketPaths(name);
      // The front is where a program puts its own socket, so the other side has to have that very
      // path among its candidates. The next check is the same in the opposite direction.
      EXPECT_NE(std::find(fromOutside.begin(), fromOutside.end(), fromSession.front()),
                fromOutside.end());
      EXPECT_NE(std::find(fromSession.begin(), fromSession.end(), fromOutside.front()),
                fromSession.end());
      EXPECT_EQ(fromOutside.front().parent_path(), fs::path("/tmp/kestro-1000"));
    }
  }
  // Without a user id the session's folder cannot be told.
  EXPECT_EQ(HostPaths({}, longHome, "ana").adminSocketCandidates().size(), 1u);
}

// The folder is checked and made owner-only through one open folder: a link is refused and what
// it points at keeps its modes; a folder of this user with other modes is made 0700.
TEST(HostPaths, ASocketFolderOfAnotherKindOrALinkIsRefused) {
  testing::TempDir dir("kestro-paths");
  fs::create_directory(dir / "elsewhere");
  // These modes, 0705, differ from owner-only on purpose, so that a change made through the link
  // would show below.
  fs::permissions(dir / "elsewhere",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  // The link's target does not exist. It must be refused as a link and not be taken for a free
  // place.
  fs::create_symlink(dir / "missing", dir / "dangling");
  dir.write("file", "");
  const struct {
    const char *name;
    System::SocketFolderProblem problem;
    std::string userStart;
  } refused[] = {
      {"link", System::SocketFolderProblem::link, "本机通信用的文件夹是一个链接"},
      {"dangling", System::SocketFolderProblem::link, "本机通信用的文件夹是一个链接"},
      {"file", System::SocketFolderProblem::notAFolder, "本机通信用的文件夹的位置被"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    try {
      HostPaths::makeSocketDirectory(dir / c.name);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const System::SocketFolderRefused &error) {
      EXPECT_EQ(error.problem(), c.problem);
      EXPECT_TRUE(error.userMessage().starts_with(c.userStart)) << error.userMessage();
      EXPECT_TRUE(error.userMessage().ends_with((dir / c.name).string())) << error.userMessage();
    }
  }
  // Following the dangling link while creating the folder would have made its target.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_NE(fs::status(dir / "elsewhere").permissions() & fs::perms::all, fs::perms::owner_all);

  HostPaths::makeSocketDirectory(dir / "sockets");
  // The mask leaves just the read, write and execute bits, so special bits such as setgid do not
  // disturb the comparison.
  EXPECT_EQ(fs::status(dir / "sockets").permissions() & fs::perms::all, fs::perms::owner_all);
  // Opens the existing folder to everyone, so the second call has to repair the modes instead of
  // creating the folder.
  fs::permissions(dir / "sockets", fs::perms::all);
  HostPaths::makeSocketDirectory(dir / "sockets");
  EXPECT_EQ(fs::status(dir / "sockets").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(HostPaths, EqualInputsGiveEqualPaths) {
  const Environment environment = {{"XDG_DATA_HOME", "/d"}};
  EXPECT_EQ(HostPaths(environment, "/h", "1"), HostPaths(environment, "/h", "1"));
  // The two differ in the user key alone, so equality must take it into account.
  EXPECT_NE(HostPaths(environment, "/h", "1"), HostPaths(environment, "/h", "2"));
}

TEST(HostPaths, ThePrivateFolderIsMadeOwnerOnly) {
  testing::TempDir dir("kestro-paths");
  // Neither level exists yet, so the missing parent has to be created too.
  const fs::path folder = dir / "a" / "b";
  HostPaths::makePrivateDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::all);
  HostPaths::makePrivateDirectory(folder);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  dir.write("file", "x");
  // A regular file in the folder's place must be reported by an exception.
  EXPECT_ANY_THROW(HostPaths::makePrivateDirectory(dir / "file"));
}

} // namespace
} // namespace kestro
