// The probe watch over a temporary home: Claude Code's folder with its settings file, where the
// hooks are installed by the real installer, and a Codex home that appears with its databases.
// Notifications are queued by the test's own file calls; quiet times run on the virtual clock.

#include <gtest/gtest.h>

#include "connectors/ConnectorProbeWatch.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;

class ConnectorProbeWatchTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    std::filesystem::create_directories(claude().claudeHome);
    ConnectorCatalogue::Inputs inputs;
    auto program = [] { return std::optional<std::string>("/usr/bin/true"); };
    const auto root = dir.path();
    const auto support = dir / "support";
    inputs.claudePaths = [root] {
      return ClaudePaths(root / ".claude", std::vector<std::filesystem::path>{});
    };
    inputs.claudeBinary = program;
    inputs.claudeHooksInstalled = [root, support] {
      return ClaudeHookInstaller::isInstalled(
          ClaudePaths(root / ".claude", std::vector<std::filesystem::path>{}), support);
    };
    inputs.codexPaths = [root] { return codex::CodexPaths{root / ".codex"}; };
    inputs.codexBinary = program;
    ConnectorProbeWatch::Options options;
    options.clock = loop.clock;
    options.forcePolling = GetParam();
    watch = ConnectorProbeWatch::make(
        loop.context.get_executor(), ConnectorProbeWatch::catalogue(inputs), [this] { ++changes; },
        options);
    watch->start();
    ASSERT_TRUE(loop.runUntil([&] { return watch->checksMade() == 1; }));
  }
  void TearDown() override { watch->stop(); }

  ClaudePaths claude() const {
    return ClaudePaths(dir / ".claude", std::vector<std::filesystem::path>{});
  }
  // Lets the folder watch see what the test did (by a poll tick where it polls), waits out its
  // quiet time and then for the probes' run it asks for.
  void checkAfterChange() {
    const auto before = watch->checksMade();
    runReady(loop.context);
    loop.clock->advance(2s);
    loop.clock->advance(500ms);
    ASSERT_TRUE(loop.runUntil([&] { return watch->checksMade() > before; }));
  }

  TempDir dir{"kestro-probe-watch"};
  kestro::testing::VirtualTimeLoop loop;
  std::shared_ptr<ConnectorProbeWatch> watch;
  int changes = 0;
};

TEST_P(ConnectorProbeWatchTest, HooksInstalledByAnyoneAndNewCodexDatabasesAreSeen) {
  // Claude Code writes a file of its own: the probes run, nothing they answer changed.
  dir.write(".claude/history.jsonl", "{}\n");
  ASSERT_NO_FATAL_FAILURE(checkAfterChange());
  EXPECT_EQ(changes, 0);

  ClaudeHookInstaller::install(claude(), dir / "support");
  ASSERT_NO_FATAL_FAILURE(checkAfterChange());
  EXPECT_EQ(changes, 1);

  // The Codex home does not exist yet; its app-server makes it with its databases.
  dir.write(".codex/state_5.sqlite", "");
  dir.write(".codex/thread_history_1.sqlite", "");
  ASSERT_NO_FATAL_FAILURE(checkAfterChange());
  EXPECT_EQ(changes, 2);

  // Removing the hooks is a change as well.
  ClaudeHookInstaller::uninstall(claude(), dir / "support");
  ASSERT_NO_FATAL_FAILURE(checkAfterChange());
  EXPECT_EQ(changes, 3);

  watch->stop();
  ClaudeHookInstaller::install(claude(), dir / "support");
  runReady(loop.context);
  loop.clock->advance(10s);
  runReady(loop.context);
  EXPECT_EQ(changes, 3);
}

INSTANTIATE_TEST_SUITE_P(NotificationsAndPolling, ConnectorProbeWatchTest, ::testing::Bool());

} // namespace
} // namespace kestro
