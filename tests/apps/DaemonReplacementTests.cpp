// `kestro up` finding an older daemon running (fake_daemon reporting an older version): it stops
// that daemon and starts its own, or says why it could not.

#include "DaemonFixture.hpp"

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "platform/PlatformProcess.hpp"
#include "support/ProgramRun.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
namespace fs = std::filesystem;

class DaemonReplacement : public DaemonEndToEnd {
protected:
  // Starts fake_daemon for this computer, reporting `version`, and waits until it answers; its
  // pid, or 0.
  int startOldDaemon(const std::string &version) {
    const std::string program = testing::builtProgram("fake_daemon").string();
    const std::vector<std::string> arguments = {"daemon",
                                                "--env",
                                                "XDG_DATA_HOME=" + environment["XDG_DATA_HOME"],
                                                "--env",
                                                "XDG_CONFIG_HOME=" + environment["XDG_CONFIG_HOME"],
                                                "--version-text",
                                                version};
    DetachedSpawn::spawn(program, arguments);
    if (!testing::eventually([&] { return daemonVersion() == version; })) {
      return 0;
    }
    return InstanceLock::probe(support / "daemon.lock").pid.value_or(0);
  }

  // The version the daemon reports; nothing while none answers.
  std::optional<std::string> daemonVersion() {
    try {
      const AdminResponse answer = AdminClient::sendBlocking(
          AdminRequest::Status{}, HostPaths::forCurrentUser(environment).adminSocketCandidates(),
          std::chrono::seconds(5), Clock::system());
      if (answer.status) {
        return answer.status->version;
      }
    } catch (const std::exception &) {
    }
    return std::nullopt;
  }
};

TEST_F(DaemonReplacement, UpReplacesAnOlderDaemonWithItsOwn) {
  const int old = startOldDaemon("1.0.4");
  ASSERT_GT(old, 0);
  Outcome up = kestro({"up", "--no-pair"});
  EXPECT_EQ(up.exitCode, 0) << up.out << up.err;
  EXPECT_TRUE(up.out.starts_with("✓ 后台已在运行\n")) << up.out;
  EXPECT_NE(up.out.find("! 后台还在跑 1.0.4，正在换成 1.0.5…\n✓ 后台已换成 1.0.5\n"),
            std::string::npos)
      << up.out;
  EXPECT_EQ(up.err, "");
  EXPECT_TRUE(testing::processEndsWithin(old, std::chrono::seconds(10)));
  EXPECT_EQ(daemonVersion(), "1.0.5");
}

// This build's `kestro` in a program folder whose windowless program is fake_daemon, so that the
// daemon it starts reports an older version again.
TEST_F(DaemonReplacement, UpSaysWhenTheNewDaemonIsNotItsVersion) {
  const fs::path folder = dir / "program";
  fs::create_directories(folder);
  // The console program finds its folder through /proc/self/exe, so it must really be there: a
  // hard link where the file system allows one, else a copy.
  std::error_code linked;
  fs::create_hard_link(testing::builtProgram("kestro"), folder / "kestro", linked);
  if (linked) {
    fs::copy_file(testing::builtProgram("kestro"), folder / "kestro");
  }
  fs::create_symlink(testing::builtProgram("fake_daemon"), folder / "kestrow");
  dir.write("program/release-version", "1.0.3\n");
  const int old = startOldDaemon("1.0.4");
  ASSERT_GT(old, 0);

  Outcome up = kestro({"up", "--no-pair"}, (folder / "kestro").string());
  EXPECT_EQ(up.exitCode, 1) << up.out << up.err;
  EXPECT_TRUE(up.out.ends_with("! 后台还在跑 1.0.4，正在换成 1.0.5…\n")) << up.out;
  EXPECT_EQ(up.err, "kestro：没能重启后台：后台报的版本是 1.0.3，不是 1.0.5\n");
  EXPECT_TRUE(testing::processEndsWithin(old, std::chrono::seconds(10)));
  EXPECT_EQ(daemonVersion(), "1.0.3");
}

} // namespace
} // namespace kestro
