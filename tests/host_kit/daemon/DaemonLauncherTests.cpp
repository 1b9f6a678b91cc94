// The launcher of the windowless program, with a small script standing in for the console
// program: the daemon's arguments, its output in daemon.log and its exit code.

#include <gtest/gtest.h>

#include "host_kit/daemon/DaemonLauncher.hpp"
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

} // namespace
} // namespace kestro
