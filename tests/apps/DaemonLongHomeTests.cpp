// A home folder so long that a socket beside the data could not be bound: the daemon's admin
// socket moves to a short per-user folder, and the console reaches the daemon there.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

TEST_F(DaemonEndToEnd, AHomeFolderOf120BytesRunsTheDaemon) {
  namespace fs = std::filesystem;
  const std::string base = (dir / "h").string();
  ASSERT_LT(base.size(), 120u);
  const fs::path home = base + std::string(120 - base.size(), 'x');
  ASSERT_EQ(home.native().size(), 120u);
  fs::create_directories(home);
  environment["HOME"] = home.string();
  environment["XDG_DATA_HOME"] = (home / ".local" / "share").string();
  environment["XDG_CONFIG_HOME"] = (home / ".config").string();
  environment["XDG_CACHE_HOME"] = (home / ".cache").string();
  const fs::path data = home / ".local" / "share" / "Kestro";
  support = data; // where the tear-down finds a daemon a failed test left

  Outcome up = kestro({"up", "--no-pair"});
  ASSERT_EQ(up.exitCode, 0) << up.out << up.err << testing::readFile(data / "daemon.log");
  ASSERT_TRUE(InstanceLock::probe(data / "daemon.lock").held);
  EXPECT_EQ(status()["daemon"], "running") << testing::readFile(data / "daemon.log");
  Outcome disable = kestro({"agents", "disable", "claude"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  EXPECT_EQ(disable.out, "✓ claude 已停用\n");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  EXPECT_FALSE(InstanceLock::probe(data / "daemon.lock").held);
}

} // namespace
} // namespace kestro
