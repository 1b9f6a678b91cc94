// The daemon's agent status follows the files its checks read, whoever changes them: the hooks
// in Claude Code's settings file and the databases in the Codex home, with no restart and no
// request from the console.

#include <gtest/gtest.h>

#include "DaemonFixture.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonAgentStatusWatch : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    // The real claude on PATH, never run here: no folder of its own, so no hooks yet. No codex.
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(testing::testAgentProgram("claude"), dir / "bin" / "claude");
    environment["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    environment["DISABLE_AUTOUPDATER"] = "1";
    environment["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  }

  std::string agents() { return kestro({"agents"}).out; }
  bool shows(const std::string &text) { return agents().find(text) != std::string::npos; }

  ClaudePaths claude() const {
    return ClaudePaths(dir / "home" / ".claude", std::vector<std::filesystem::path>{});
  }
};

TEST_F(DaemonAgentStatusWatch, HooksAndCodexDatabasesMadeByOthersShowWithoutARestart) {
  const std::string noHooks = "还没安装 hooks";
  const std::string codexReadOnly = "未找到 codex 可执行文件";
  Outcome up = kestro({"up", "--no-pair"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  ASSERT_TRUE(testing::eventually([&] { return shows(noHooks); })) << agents();
  EXPECT_FALSE(shows(codexReadOnly));

  // Another program (an older kestro, the user's own script) installs the hooks.
  ClaudeHookInstaller::install(claude(), support);
  EXPECT_TRUE(testing::eventually([&] { return !shows(noHooks) && shows("(claude)"); }))
      << agents();

  // Codex's app-server, run by the user, makes its home and databases.
  dir.write("home/.codex/state_5.sqlite", "");
  dir.write("home/.codex/thread_history_1.sqlite", "");
  EXPECT_TRUE(testing::eventually([&] { return shows(codexReadOnly); })) << agents();

  // And the hooks go away again.
  ClaudeHookInstaller::uninstall(claude(), support);
  EXPECT_TRUE(testing::eventually([&] { return shows(noHooks); })) << agents();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
