// Recognising `codex app-server` among the desktop app's launches of the command-line program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/codex/CodexBridgeInvocation.hpp"

namespace kestro::codex {
namespace {

using Arguments = std::vector<std::string>;

TEST(CodexBridgeInvocation, TheFirstWordThatIsNoOptionDecides) {
  struct Case {
    Arguments arguments;
    bool appServer;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"app-server"}, true},
      {{"app-server", "--listen", "stdio://"}, true},
      {{"-c", "model=x", "--search", "app-server"}, true},
      {{"--model=gpt", "app-server"}, true},
      {{"-cmodel=x", "app-server"}, true},
      {{"-C", "/some/folder", "app-server"}, true},
      {{"--env", "prod", "--cloud", "app-server"}, true},
      {{"--env=prod", "app-server"}, true},
      {{"--", "app-server"}, false},
      {{"exec", "app-server"}, false},
      {{"--unknown", "app-server"}, false},
      {{"-m"}, false},
      {{"--search=yes", "app-server"}, false},
      // "-C" takes a value, so the next word is skipped even when it reads as a subcommand.
      {{"-C", "app-server"}, false},
      {{"App-Server"}, false},
  };
  for (const auto &entry : cases) {
    std::string shown;
    for (const auto &word : entry.arguments) {
      shown += "[" + word + "]";
    }
    EXPECT_EQ(CodexBridgeInvocation::isAppServer(entry.arguments), entry.appServer) << shown;
  }
}

TEST(CodexBridgeInvocation, BridgesOnlyTheDesktopAppsAppServer) {
  const Arguments appServer{"app-server"};
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge(appServer, std::nullopt));
  EXPECT_TRUE(CodexBridgeInvocation::shouldBridge(appServer, "com.openai.codex"));
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge(appServer, "com.openai.codex.helper"));
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge({"exec"}, "com.openai.codex"));
}

} // namespace
} // namespace kestro::codex
