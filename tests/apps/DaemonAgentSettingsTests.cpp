// The daemon's settings and status as the windows and the command line see them, with the pinned
// `claude` and `codex` on PATH: the Claude hook switch of the settings update goes through the
// host, so the connector list follows it, and the status carries the Codex app-server's line.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

#include "host_kit/admin/AdminClient.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonAgentSettings : public DaemonClaudeCodex {
protected:
  // One settings update over the admin socket, as the settings window sends it.
  AdminResponse updateSettings(const SettingsUpdate &update) {
    const auto socket = support / "run" / ("kestro-admin-" + std::to_string(::getuid()) + ".sock");
    return AdminClient::sendBlocking(AdminRequest{AdminRequest::UpdateSettings{update}}, {socket},
                                     std::chrono::seconds(60), Clock::system());
  }

  // The status line of a connector kind; empty while there is none.
  json connectorStatus(const std::string &kind) {
    for (const auto &line : status().value("connectors", json::array())) {
      if (line["kind"] == kind) {
        return line;
      }
    }
    return json::object();
  }

  bool hooksInSettings() {
    const auto file = dir / "home" / ".claude" / "settings.json";
    return std::filesystem::exists(file) &&
           testing::readFile(file).find("kestro-claude-hook") != std::string::npos;
  }
};

TEST_F(DaemonAgentSettings, TheHookSwitchRereadsTheConnectorsAndTheStatusShowsTheAppServer) {
  // `up` installs the hooks; unpaired, Codex does not run and the status has no app-server line.
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  ASSERT_TRUE(hooksInSettings());
  EXPECT_FALSE(status().contains("codexServer")) << status().dump();

  Outcome offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  auto claim = testing::runPhone(
      {"claim", json::parse(offer.out)["link"], "--state", phone.string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));

  // Paired: the app-server child runs and the status says so, also as text under Codex's line.
  ASSERT_TRUE(testing::eventually([&] { return appServerGroup().has_value(); }));
  ASSERT_TRUE(
      testing::eventually([&] { return status().value("codexServer", "") == "app-server：运行中"; },
                          std::chrono::seconds(60)))
      << status().dump();
  Outcome text = kestro({"status"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("  ● Codex (codex) — "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n      app-server：运行中\n"), std::string::npos) << text.out;
  EXPECT_LT(text.out.find("  ● Codex (codex) — "), text.out.find("      app-server：运行中"))
      << text.out;

  ASSERT_TRUE(testing::eventually([&] {
    return connectorStatus("claude").value("health", "") == "ok";
  })) << connectorStatus("claude").dump();

  // Off: the entries leave Claude Code's settings and the probe is read again.
  SettingsUpdate off;
  off.claudeHooksInstalled = false;
  const AdminResponse removed = updateSettings(off);
  EXPECT_TRUE(removed.ok) << removed.error.value_or("");
  ASSERT_TRUE(removed.settings);
  EXPECT_FALSE(removed.settings->claudeHooksInstalled);
  EXPECT_FALSE(hooksInSettings());
  EXPECT_TRUE(testing::eventually([&] {
    const json claude = connectorStatus("claude");
    return claude.value("health", "") == "degraded" &&
           claude.value("summary", "").starts_with("还没安装 hooks，看不到电脑上的 Claude 会话");
  })) << connectorStatus("claude").dump();

  // On again.
  SettingsUpdate on;
  on.claudeHooksInstalled = true;
  const AdminResponse installed = updateSettings(on);
  EXPECT_TRUE(installed.ok) << installed.error.value_or("");
  ASSERT_TRUE(installed.settings);
  EXPECT_TRUE(installed.settings->claudeHooksInstalled);
  EXPECT_TRUE(hooksInSettings());
  EXPECT_TRUE(testing::eventually([&] {
    return connectorStatus("claude").value("health", "") == "ok";
  })) << connectorStatus("claude").dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
