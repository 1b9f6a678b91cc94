// The launcher of the windowless program, with a small script standing in for the console
// program: the daemon's arguments, its output in daemon.log and its exit code.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "host_kit/daemon/DaemonLauncher.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

TEST(DaemonLauncher, RunsTheDaemonLogsItsOutputAndAFailingExit) {
  testing::TempDir dir("kestro-launcher");
  const HostPaths paths({{"XDG_DATA_HOME", (dir / "data").string()}}, dir / "home", "0");
  const auto program = dir.write("bin/kestro", "#!/bin/sh\necho \"args: $*\"\nexit \"$CODE\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  ::setenv("CODE", "2", 1);
  EXPECT_EQ(DaemonLauncher::run({"--env", "A=1"}, paths, program), 2);
  ::setenv("CODE", "0", 1);
  EXPECT_EQ(DaemonLauncher::run({}, paths, program), 0);
  ::unsetenv("CODE");
  const std::string log = testing::readFile(paths.logFileURL());
  EXPECT_NE(log.find("args: daemon --background --env A=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" kestrow: kestro daemon 退出码 2（0x2）\nargs: daemon --background\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(DaemonLauncher::run({}, paths, dir / "bin" / "missing"), 1);
  EXPECT_EQ(testing::readFile(paths.logFileURL()), log);
}

// A second start while a daemon runs (the logon unit's restart beside a daemon started directly)
// leaves the running daemon's log where it is: renamed, the daemon's further lines would land in
// daemon.log.1, away from `kestro logs`. With no daemon left, the next start rotates.
TEST(DaemonLauncher, RotatesTheLogOnlyWhileNoDaemonHoldsTheLock) {
  testing::TempDir dir("kestro-launcher");
  const HostPaths paths({{"XDG_DATA_HOME", (dir / "data").string()}}, dir / "home", "0");
  const auto program = dir.write("bin/kestro", "#!/bin/sh\nexit 2\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto log = paths.logFileURL();
  const auto older = std::filesystem::path(log.string() + ".1");

  auto running = std::make_unique<InstanceLock>(paths.lockFileURL(), Duration::zero());
  // The running daemon's standard error: daemon.log, opened for appending, above the limit.
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  std::filesystem::resize_file(log, ServiceInstaller::daemonLogLimit + 1);
  EXPECT_EQ(DaemonLauncher::run({}, paths, program), 2);
  const std::string line = "still running\n";
  EXPECT_EQ(::write(output, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(output);
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(testing::readFile(log).ends_with(line));

  running.reset();
  EXPECT_EQ(DaemonLauncher::run({}, paths, program), 2);
  EXPECT_TRUE(std::filesystem::exists(older));
  EXPECT_NE(testing::readFile(log).find("退出码 2"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(log), ServiceInstaller::daemonLogLimit);
}

// A daemon.log the launcher cannot open (here a folder of that name; a file another account left
// behind does the same) costs the daemon its log, not its start.
TEST(DaemonLauncher, StartsTheDaemonWhenItsLogCannotBeOpened) {
  testing::TempDir dir("kestro-launcher");
  const HostPaths paths({{"XDG_DATA_HOME", (dir / "data").string()}}, dir / "home", "0");
  const auto program = dir.write("bin/kestro", "#!/bin/sh\necho \"$1\" > \"$3\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(paths.logFileURL());
  const auto marker = dir / "started";

  EXPECT_EQ(DaemonLauncher::run({marker.string()}, paths, program), 0);
  EXPECT_EQ(testing::readFile(marker), "daemon\n");
}

} // namespace
} // namespace kestro
