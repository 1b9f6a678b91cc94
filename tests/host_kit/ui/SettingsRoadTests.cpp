// The settings window of an in-process tray with the real services against a real daemon: the
// sidebar follows the daemon's connectors, a phone that claims the link appears under "已配对设备",
// and the page follows the daemon going down and coming back up.
#include <gtest/gtest.h>

#include <QPushButton>

#include "TrayRoadFixture.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "support/QtTestApplication.hpp"

namespace kestro {
namespace {

class SettingsRoad : public TrayRoad {
protected:
  static std::string joined(const std::vector<std::string> &entries) {
    std::string text;
    for (const auto &entry : entries) {
      text += "[" + entry + "]";
    }
    return text;
  }

  // The sidebar's agent entries as "name" or "name <dot colour>", in order.
  static std::vector<std::string> agentEntries(const std::vector<SidebarItem> &sidebar) {
    std::vector<std::string> entries;
    for (const auto &item : sidebar) {
      if (item.kind == SidebarItem::Kind::item && item.pane.kind == SettingsPane::Kind::connector) {
        entries.push_back(item.dot ? item.title + " " + std::to_string(*item.dot) : item.title);
      }
    }
    return entries;
  }

  // The same from `kestro status --json`: a dot for an available, enabled connector, coloured
  // by its health.
  std::vector<std::string> daemonEntries() {
    const auto run = kestro({"status", "--json"});
    std::vector<std::string> entries;
    if (run.exitCode != 0) {
      return entries;
    }
    for (const auto &line : nlohmann::json::parse(run.out).value("connectors", nlohmann::json())) {
      std::string entry = line.at("name");
      if (line.at("available") && line.at("enabled")) {
        const std::string health = line.value("health", "");
        const auto dot = health == "degraded" ? SettingsColors::orange
                         : health == "error"  ? SettingsColors::red
                                              : SettingsColors::green;
        entry += " " + std::to_string(dot);
      }
      entries.push_back(entry);
    }
    return entries;
  }

  static std::vector<std::string> phoneEntries(const std::vector<SidebarItem> &sidebar) {
    std::vector<std::string> entries;
    for (const auto &item : sidebar) {
      if (item.kind == SidebarItem::Kind::item && item.pane.kind == SettingsPane::Kind::phone) {
        entries.push_back(item.title);
      }
    }
    return entries;
  }

  static bool lists(const std::vector<SidebarItem> &sidebar, const std::string &title) {
    return std::any_of(sidebar.begin(), sidebar.end(),
                       [&](const SidebarItem &item) { return item.title == title; });
  }

  // What the window holds, for failure messages.
  static std::string shown(SettingsWindow &window) {
    const auto &state = window.model().state();
    std::string text = "running " + std::to_string(state.daemonRunning) + ", phones ";
    for (const auto &phone : state.phones) {
      text += "[" + phone.name + "]";
    }
    if (state.status) {
      text += ", status paired " + std::to_string(state.status->paired) + " phones " +
              std::to_string(state.status->phones) + " stage " + state.status->pairingStage;
    }
    return text + ", problem " + window.model().problem().value_or("none");
  }

  static bool stoppedRow(SettingsWindow &window) {
    auto *log = qobject_cast<QPushButton *>(window.control(242));
    const auto &items = window.model().layout().items;
    return log && log->text() == QStringLiteral("打开日志") && items.size() == 2 &&
           items[1].row.title == "Kestro" && items[1].row.robot == TrayState::stopped;
  }
};

TEST_F(SettingsRoad, SidebarFollowsTheDaemonItsPhonesAndItsStops) {
  testing::qtApplication();
  auto services = trayServices();
  std::vector<std::string> warnings;
  services->warn = [&warnings](const std::string &text) { warnings.push_back(text); };
  auto session = TrayApp::start(paths(), services, TrayInstance::acquire(paths()), true, false);
  EXPECT_EQ(session->windowRequests(), std::vector<std::string>{"settings"});

  // The tray starts the daemon; the window opened at once shows it once it answers.
  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto *window = SettingsWindow::current();
    return (window && window->model().state().status) || !warnings.empty();
  }));
  ASSERT_TRUE(warnings.empty()) << warnings.front() << "\n" << daemonLog();
  SettingsWindow &window = *SettingsWindow::current();
  EXPECT_EQ(window.windowTitle().toStdString(), "Kestro 设置");
  // No user manager here (and none wanted): no logon unit; no autostart entry yet.
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return window.model().taskInstalled().has_value(); }));
  EXPECT_EQ(window.model().taskInstalled(), false);
  EXPECT_FALSE(window.model().trayAutostart());

  // Unpaired: the daemon's connectors in its order with their dots, and no phones.
  std::vector<std::string> expected;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    expected = daemonEntries();
    return !expected.empty() && agentEntries(window.model().sidebar()) == expected;
  })) << joined(agentEntries(window.model().sidebar()))
      << " != " << joined(expected);
  EXPECT_FALSE(lists(window.model().sidebar(), "已配对设备"));
  EXPECT_TRUE(lists(window.model().sidebar(), "添加 Agent"));

  // A phone claims the link: the status poll notices and the phone list is read again.
  const auto offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  const auto claim = testing::runPhone({"claim", nlohmann::json::parse(offer.out)["link"],
                                        "--state", (dir / "phone").string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto sidebar = window.model().sidebar();
    // The relay may list the phone before the daemon holds the pair key that opens its name;
    // the window reads the list again once the claim settled.
    return lists(sidebar, "已配对设备") &&
           phoneEntries(sidebar) == std::vector<std::string>{"Pixel"};
  })) << shown(window);
  const std::string phone = phoneEntries(window.model().sidebar())[0];
  const auto listed = kestro({"phones"});
  EXPECT_NE(listed.out.find(phone), std::string::npos) << phone << " not in\n" << listed.out;

  // The daemon ends: the stopped row with its log button (the sidebar keeps the last status).
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  ASSERT_TRUE(testing::processEventsUntil([&] { return stoppedRow(window); }));

  // It comes back: the page and the panes return.
  environment["KESTRO_NO_TRAY"] = "1";
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0) << daemonLog();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto sidebar = window.model().sidebar();
    return window.control(242) == nullptr && window.model().state().daemonRunning &&
           phoneEntries(sidebar) == std::vector<std::string>{phone} &&
           !agentEntries(sidebar).empty();
  })) << daemonLog();
  EXPECT_FALSE(stoppedRow(window));
  EXPECT_EQ(&window, SettingsWindow::current());
}

} // namespace
} // namespace kestro
