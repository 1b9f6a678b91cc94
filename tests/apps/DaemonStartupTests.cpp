// The daemon's start-up as a real process: the admin socket answers before the connectors'
// first probe (the harness lookup among them) has ended, however long that probe takes.

#include <gtest/gtest.h>

#include <sys/file.h>

#include "DaemonFixture.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;

// Whether a process is there and asleep (not ended, not a zombie).
bool sleeping(const std::string &pid) {
  const std::string stat = readProcessFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

class DaemonStartup : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    // Two copies of Claude Code: the one on PATH tells its version only when run, and runs until
    // this test lets go of `gate`. The probe that chooses between them waits for it meanwhile.
    std::filesystem::remove_all(dir / "home" / ".claude");
    const std::string asked = (dir / "asked").string();
    dir.write("bin/claude", gatedScript(asked, gate, "'2.1.0 (Claude Code)'"));
    dir.write("config/Claude/claude-code/2.0.0/claude", "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
    for (const auto &program :
         {dir / "bin" / "claude", dir / "config" / "Claude" / "claude-code" / "2.0.0" / "claude"}) {
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    dir.write("gate", "");
    // A long PATH: every name the probes look for is tried in each of its folders.
    std::string path;
    for (int i = 0; i < 2000; ++i) {
      const auto folder = dir / "path" / std::to_string(i);
      std::filesystem::create_directories(folder);
      path += folder.string() + ":";
    }
    environment["PATH"] = path + (dir / "bin").string() + ":/usr/bin:/bin";
  }

  // A program that notes its process id in `asked`, then prints `answer` only once this test
  // lets go of its lock on `gate`.
  static std::string gatedScript(const std::string &asked, const std::filesystem::path &gate,
                                 const std::string &answer) {
    return "#!/bin/sh\necho $$ > '" + asked + ".tmp'\nmv '" + asked + ".tmp' '" + asked +
           "'\nexec /usr/bin/flock '" + gate.string() + "' echo " + answer + "\n";
  }

  // Whether the daemon reads ready and lists the connector `kind` as available.
  bool readyWith(const std::string &kind) {
    const json listed = status();
    for (const auto &connector : listed.value("connectors", json::array())) {
      if (connector.value("kind", "") == kind && connector.value("available", false)) {
        return listed.value("ready", false);
      }
    }
    return false;
  }

  std::filesystem::path gate = dir / "gate";
};

TEST_F(DaemonStartup, TheAdminSocketAnswersWhileTheConnectorsAreStillProbed) {
  const int held = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  KestroChild daemon({"daemon"}, environment, dir.path());

  // The probe runs Claude Code's copy on PATH for its version, which waits at the gate.
  std::string asked;
  ASSERT_TRUE(testing::eventually([&] {
    asked = std::filesystem::exists(dir / "asked") ? text::trimmed(testing::readFile(dir / "asked"))
                                                   : "";
    return !asked.empty() && sleeping(asked);
  })) << daemon.errors();

  Outcome status = kestro({"status", "--json"});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_TRUE(sleeping(asked)) << "the status waited for the probe";

  // Once the probe has its answer the host starts and lists the copy it chose.
  ::close(held);
  EXPECT_TRUE(testing::eventually([&] { return readyWith("claude"); }))
      << kestro({"status", "--json"}).out;
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  // A discovery may still be walking the long PATH when the daemon stops; it must end cleanly.
  const auto ended = daemon.wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
}

TEST_F(DaemonStartup, TheAdminSocketAnswersWhileTheHarnessIsLookedUp) {
  // The harness on PATH beside a node that tells its version only once this test lets go of
  // `nodeGate`: the harness lookup, which asks that node, waits for it meanwhile.
  const auto nodeGate = dir / "node-gate";
  dir.write("node-gate", "");
  const std::string asked = (dir / "node-asked").string();
  dir.write("bin/dsh", "#!/bin/sh\nexit 0\n");
  dir.write("bin/node", gatedScript(asked, nodeGate, "v22.15.0"));
  for (const auto &program : {dir / "bin" / "dsh", dir / "bin" / "node"}) {
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  const int held = ::open(nodeGate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  KestroChild daemon({"daemon"}, environment, dir.path());

  std::string node;
  ASSERT_TRUE(testing::eventually([&] {
    node = std::filesystem::exists(asked) ? text::trimmed(testing::readFile(asked)) : "";
    return !node.empty() && sleeping(node);
  })) << daemon.errors();

  Outcome status = kestro({"status", "--json"});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_TRUE(sleeping(node)) << "the status waited for the harness lookup";
  EXPECT_FALSE(json::parse(status.out).value("ready", true)) << status.out;

  // Once the lookup has its answer the host starts, and the harness it found can start tasks.
  ::close(held);
  EXPECT_TRUE(testing::eventually([&] { return readyWith("dsh"); }))
      << kestro({"status", "--json"}).out;
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  const auto ended = daemon.wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
}

} // namespace
} // namespace kestro
