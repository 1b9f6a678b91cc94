// The home window of an in-process tray with the real services against a real daemon: the
// pairing banner that a phone's claim removes, a desktop entry in the user's XDG folder opened
// after the Claude hooks are installed (which an open settings window shows at once), and the
// stopped banner whose button opens the log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <fstream>
#include <sstream>

#include "TrayRoadFixture.hpp"
#include "host_kit/desktop/settings/SettingsPanes.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/tray/TrayInstance.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "host_kit/ui/TrayApp.hpp"
#include "support/QtTestApplication.hpp"

namespace kestro {
namespace {

class HomeRoad : public TrayRoad {
protected:
  HomeRoad() {
    // A recording xdg-open ahead of the real one, and a Claude desktop entry whose program
    // records its start.
    auto bin = dir / "bin";
    auto xdgOpen = dir.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> '" +
                                                 (dir / "xdg-open.txt").string() + "'\n");
    auto claude = dir.write("bin/claude-desktop",
                            "#!/bin/sh\necho started >> '" + (dir / "claude.txt").string() + "'\n");
    for (const auto &file : {xdgOpen, claude}) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    dir.write("data/applications/claude-desktop.desktop",
              "[Desktop Entry]\nType=Application\nName=Claude\nExec=" + claude.string() + "\n");
    environment["PATH"] = bin.string() + ":" + environment["PATH"];
    environment["XDG_DATA_DIRS"] = (dir / "no-system-apps").string();
    for (const auto &[name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  std::string recorded(const std::string &name) const {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // What the window holds, for failure messages.
  static std::string shown(HomeWindow &home) {
    const auto state = home.model().pageState();
    std::string text = "loaded " + std::to_string(state.loaded) + ", running " +
                       std::to_string(state.daemonRunning) + ", busy " +
                       std::to_string(state.busy) + ", settings ";
    text += !state.settings                        ? "none"
            : state.settings->claudeHooksInstalled ? "with hooks"
                                                   : "without hooks";
    return text;
  }

  // The text of the open settings window's hooks button; empty without one.
  static std::string hooksButton() {
    auto *window = SettingsWindow::current();
    auto *button = window ? qobject_cast<QPushButton *>(
                                window->control(SettingsPanes::Ids::claudeHooks))
                          : nullptr;
    return button ? button->text().toStdString() : "";
  }

  static HomeWindow *homeWindow() {
    for (auto *widget : QApplication::topLevelWidgets()) {
      if (auto *home = dynamic_cast<HomeWindow *>(widget); home && home->isVisible()) {
        return home;
      }
    }
    return nullptr;
  }
};

TEST_F(HomeRoad, BannersFollowTheDaemonAndButtonsReachTheDesktop) {
  testing::qtApplication();
  auto services = trayServices();
  std::vector<std::string> warnings;
  services->warn = [&warnings](const std::string &text) { warnings.push_back(text); };
  auto session = TrayApp::start(paths(), services, TrayInstance::acquire(paths()), false, true);
  TrayController &controller = session->controller();

  HomeWindow *home = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    home = homeWindow();
    return (home && home->button(401)) || !warnings.empty();
  }));
  ASSERT_TRUE(warnings.empty()) << warnings.front() << "\n" << daemonLog();
  EXPECT_EQ(home->button(401)->text().toStdString(), "配对手机…");
  EXPECT_EQ(home->windowTitle(), "Kestro");

  // The desktop entry turns Claude's first button into "打开桌面应用"; opening it installs the
  // hooks through the daemon, then starts the entry's program. The cards show as soon as a
  // status poll sees the daemon, the settings (which say the hooks are missing) only once the
  // reload that poll starts has come back: the click waits for them, as a person waits for the
  // card's note.
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto settings = home->model().pageState().settings;
    return home->button(1000) && home->button(1000)->text() == "打开桌面应用" && settings &&
           !settings->claudeHooksInstalled;
  })) << shown(*home);
  // The settings window stands open at Claude's page, which offers to install the hooks.
  std::string claudeKey;
  for (const auto &connector : controller.status()->connectors) {
    if (connector.kind == "claude") {
      claudeKey = connector.key();
    }
  }
  ASSERT_FALSE(claudeKey.empty());
  controller.windows().openSettings(SettingsPane::connector(claudeKey));
  ASSERT_TRUE(testing::processEventsUntil([&] { return hooksButton() == "安装 hooks"; }));
  home->button(1000)->click();
  ASSERT_TRUE(testing::processEventsUntil([&] { return recorded("claude.txt") == "started\n"; }))
      << daemonLog();
  // The settings window follows the install at once, not at its next reload.
  ASSERT_TRUE(testing::processEventsUntil([&] { return hooksButton() == "卸载 hooks"; }))
      << hooksButton();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto settings = home->model().pageState().settings;
    return settings && settings->claudeHooksInstalled;
  })) << shown(*home)
      << "\n"
      << daemonLog();

  // Install pages go to the default browser: the second button of a card without a command
  // line, or the first without a desktop app (Codex's).
  auto codexInstall = home->button(1010);
  ASSERT_NE(codexInstall, nullptr);
  ASSERT_EQ(codexInstall->text().toStdString(), "安装桌面应用");
  codexInstall->click();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !recorded("xdg-open.txt").empty(); }));
  EXPECT_EQ(recorded("xdg-open.txt"), "https://openai.com/codex/\n");

  // A phone claims the link: the banner goes and the header counts the phone.
  const auto offer = kestro({"pair", "--json", "--no-wait"});
  ASSERT_EQ(offer.exitCode, 0) << offer.err;
  const auto claim = testing::runPhone({"claim", nlohmann::json::parse(offer.out)["link"],
                                        "--state", (dir / "phone").string(), "--name", "Pixel"});
  ASSERT_EQ(claim.exitCode, 0) << claim.err;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return !home->button(401) && home->model().headerSummary().first.ends_with(" · 1 台手机");
  }));

  // The daemon ends: the stopped banner, whose button opens the log.
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  ASSERT_TRUE(testing::processEventsUntil([&] { return home->button(402) != nullptr; }));
  EXPECT_EQ(home->model().headerSummary().first, "后台没有在运行");
  EXPECT_EQ(home->button(402)->text().toStdString(), "打开日志");
  home->button(402)->click();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return recorded("xdg-open.txt").find("daemon.log") != std::string::npos; }));
  EXPECT_EQ(recorded("xdg-open.txt"),
            "https://openai.com/codex/\n" + paths().logFileURL().string() + "\n");
}

} // namespace
} // namespace kestro
