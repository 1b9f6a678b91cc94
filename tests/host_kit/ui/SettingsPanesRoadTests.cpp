// The settings window's panes against a real daemon on the relay simulator, with the live page
// actions (only the dialogs answered by the test): the host row and the locked relay of a paired
// host, a second phone removed from its pane, the last phone's dissolve, a connector switched
// off by its check box, and an update offered by a loopback release server run in a recording
// terminal.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>

#include "TrayRoadFixture.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/desktop/settings/SettingsPanes.hpp"
#include "host_kit/ui/QtAsioLoop.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "support/QtTestApplication.hpp"
#include "support/StaticHTTPServer.hpp"

namespace kestro {
namespace {

namespace Ids = SettingsPanes::Ids;

class SettingsPanesRoad : public TrayRoad {
protected:
  SettingsPanesRoad() { testing::qtApplication(); }

  ~SettingsPanesRoad() override {
    // The window goes first; its cancelled refreshes finish on the loop before it ends.
    delete window.data();
    if (loop) {
      loop->poll();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.reset();
    ::unsetenv("TERMINAL");
  }

  // The daemon with the test's environment, no tray.
  void startDaemon() {
    environment["KESTRO_NO_TRAY"] = "1";
    const auto up = kestro({"up", "--no-pair"});
    ASSERT_EQ(up.exitCode, 0) << up.err << daemonLog();
  }

  // The window as the tray opens it, over the admin socket, with the live page actions in
  // `actionEnvironment`; confirmations are answered OK and recorded, warnings recorded.
  SettingsWindow &open(std::optional<SettingsPane> pane, const Environment &actionEnvironment) {
    loop = std::make_unique<QtAsioLoop>();
    SettingsWindowServices services;
    services.executor = loop->executor();
    services.clock = Clock::system();
    services.send = adminSocketSender(paths().adminSocketCandidates(), services.clock);
    services.daemonLockHeld = [lockFile = paths().lockFileURL()] {
      return InstanceLock::probe(lockFile).held;
    };
    services.taskInstalled = []() -> Awaitable<bool> { co_return false; };
    services.trayAutostart = [] { return false; };
    services.controllerDaemonRunning = [] { return true; };
    services.startingDaemon = [] { return false; };
    services.showError = [this](const std::string &text) { warnings.push_back(text); };
    services.actions = SettingsActionServices::live(paths(), actionEnvironment, services.clock);
    services.actions.confirm = [this](const std::string &text, const std::string &title) {
      confirmations.push_back(title + ": " + text);
      return true;
    };
    window = SettingsWindow::open(std::move(services), std::move(pane));
    EXPECT_TRUE(testing::processEventsUntil([&] {
      return window->model().state().loaded && window->model().state().status.has_value();
    })) << daemonLog();
    return *window;
  }

  nlohmann::json status() {
    const auto run = kestro({"status", "--json"});
    return run.exitCode == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }

  // Offers pairing and lets a phone simulator with its own state claim it.
  void claim(const std::string &state, const std::string &name) {
    const auto offer = kestro({"pair", "--json", "--no-wait"});
    ASSERT_EQ(offer.exitCode, 0) << offer.err;
    const auto claimed = testing::runPhone({"claim", nlohmann::json::parse(offer.out)["link"],
                                            "--state", (dir / state).string(), "--name", name});
    ASSERT_EQ(claimed.exitCode, 0) << claimed.err;
  }

  // The page row with this title, if the page shows one.
  const SettingsRow *row(const std::string &title) const {
    for (const auto &item : window->model().layout().items) {
      if (item.kind == PageItem::Kind::row && item.row.title == title) {
        return &item.row;
      }
    }
    return nullptr;
  }

  QPushButton *button(int id) const { return qobject_cast<QPushButton *>(window->control(id)); }

  // The page's row titles and the phones, for failure messages.
  std::string page() const {
    std::string text = "phones:";
    for (const auto &phone : window->model().state().phones) {
      text += " [" + phone.id + " " + phone.name + "]";
    }
    text += "\nrows:";
    for (const auto &item : window->model().layout().items) {
      if (item.kind == PageItem::Kind::row) {
        text += " [" + item.row.title + "]";
      }
    }
    return text;
  }

  std::unique_ptr<QtAsioLoop> loop;
  QPointer<SettingsWindow> window;
  std::vector<std::string> confirmations;
  std::vector<std::string> warnings;
};

TEST_F(SettingsPanesRoad, PairedHostLockedRelayPhoneRemovalAndDissolve) {
  startDaemon();
  auto &shown = open(std::nullopt, environment);
  claim("phone", "Pixel");

  // The host row names the agent id's start, the one phone and the group key's fingerprint.
  const SettingsRow *host = nullptr;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto &state = shown.model().state();
    host = row("Kestro");
    return state.status && state.status->pairingStage == "claimed" &&
           state.status->keyFingerprint && host && host->value &&
           host->value->find(" · 1 台手机") != std::string::npos && state.phones.size() == 1;
  })) << daemonLog();
  const auto paired = status();
  ASSERT_TRUE(paired.contains("agentId") && paired.contains("keyFingerprint")) << paired.dump();
  const std::string agentId = paired["agentId"];
  // Six characters of the id after the prefix every id has.
  ASSERT_TRUE(agentId.starts_with("agent-")) << agentId;
  EXPECT_EQ(*host->value, "本机 " + agentId.substr(6, 6) + " · 1 台手机 · 组密钥指纹 " +
                              paired["keyFingerprint"].get<std::string>());

  // The simulator's relay is a custom one fixed by the environment: both switches are off.
  const SettingsRow *relayRow = row("Relay 环境");
  ASSERT_NE(relayRow, nullptr);
  ASSERT_TRUE(relayRow->detail.has_value());
  EXPECT_EQ(*relayRow->detail,
            SettingsPanes::hostOf(relay.url()) + "（自定义） · 由 KESTRO_RELAY_URL 指定");
  ASSERT_TRUE(button(Ids::productionRelay) && button(Ids::testRelay));
  EXPECT_FALSE(button(Ids::productionRelay)->isEnabled());
  EXPECT_FALSE(button(Ids::testRelay)->isEnabled());

  // A second phone joins; its pane removes it, the first one stays.
  claim("phone2", "Galaxy");
  const std::string first = shown.model().state().phones.at(0).id;
  std::string second;
  ASSERT_TRUE(testing::processEventsUntil([&] {
    for (const auto &phone : shown.model().state().phones) {
      second = phone.id != first ? phone.id : second;
    }
    return shown.model().state().phones.size() == 2 && !second.empty();
  })) << daemonLog();
  shown.model().select(SettingsPane::phone(second));
  ASSERT_NE(button(Ids::removePhone), nullptr) << page();
  EXPECT_EQ(button(Ids::removePhone)->text().toStdString(), "移除这台手机…");
  button(Ids::removePhone)->click();
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(shown.model().state().pane, SettingsPane::general()) << "back on the general page";
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto &phones = shown.model().state().phones;
    return phones.size() == 1 && phones[0].id == first && !shown.model().busy();
  })) << daemonLog();
  EXPECT_EQ(kestro({"phones"}).out.find(second), std::string::npos);
  EXPECT_EQ(status()["phones"], 1);

  // The last phone offers only the dissolve; confirmed, the host is unpaired and the phone
  // refused.
  shown.model().select(SettingsPane::phone(first));
  EXPECT_EQ(button(Ids::removePhone), nullptr);
  ASSERT_NE(button(Ids::dissolve), nullptr) << page();
  EXPECT_EQ(button(Ids::dissolve)->text().toStdString(), "解散配对…");
  button(Ids::dissolve)->click();
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(shown.model().state().pane, SettingsPane::general()) << "back on the general page";
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto &state = shown.model().state();
    host = row("Kestro");
    return state.status && !state.status->paired && host &&
           host->value == "配对后就能在手机和手表上看到这台电脑";
  })) << daemonLog();
  EXPECT_EQ(status()["paired"], false);
  testing::ToolRun refused;
  EXPECT_TRUE(testing::processEventsUntil([&] {
    refused = testing::runPhone({"snapshot", "--state", (dir / "phone").string()});
    return refused.exitCode != 0;
  })) << refused.out
      << refused.err;
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(SettingsPanesRoad, PiSwitchedOffAndAnUpdateRunInATerminal) {
  // Pi is found by its folder and its program on the PATH.
  std::filesystem::create_directories(dir / "home" / ".pi" / "agent");
  const auto pi = dir.write("bin/pi", "#!/bin/sh\necho 0.73.1\n");
  std::filesystem::permissions(pi, std::filesystem::perms::owner_all);
  environment["PATH"] = (dir / "bin").string() + ":" + environment["PATH"];
  // The terminal records how it was started and runs nothing.
  const auto terminal = dir.write(
      "record-terminal", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "terminal.tmp").string() +
                             "\" && mv \"" + (dir / "terminal.tmp").string() + "\" \"" +
                             (dir / "terminal.args").string() + "\"\n");
  std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
  ::setenv("TERMINAL", terminal.c_str(), 1);
  // The release server offers a newer version.
  testing::StaticHTTPServer server;
  server.put("/release.json", nlohmann::json{{"linux", {{"available", true}, {"version", "9.1.0"}}},
                                             {"windows", {{"available", false}}}}
                                  .dump());
  startDaemon();
  auto actionEnvironment = environment;
  actionEnvironment["KESTRO_DOWNLOAD_BASE"] = server.baseURL();
  actionEnvironment["KESTRO_ALLOW_INSECURE_DOWNLOAD"] = "1";
  auto &shown = open(SettingsPane::connector("pi"), actionEnvironment);

  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto *box = qobject_cast<QCheckBox *>(shown.control(Ids::connectorEnabled));
    return box && box->isChecked() && box->isEnabled();
  })) << daemonLog();
  qobject_cast<QCheckBox *>(shown.control(Ids::connectorEnabled))->click();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    auto *box = qobject_cast<QCheckBox *>(shown.control(Ids::connectorEnabled));
    return box && !box->isChecked() && !shown.model().busy();
  })) << daemonLog();
  bool disabled = false;
  for (const auto &line : status().value("connectors", nlohmann::json::array())) {
    if (line.value("kind", "") == "pi") {
      disabled = line.value("enabled", true) == false;
    }
  }
  EXPECT_TRUE(disabled) << status().dump();

  // The about page finds the newer version and runs `kestro update` in the terminal.
  shown.model().select(SettingsPane::about());
  ASSERT_NE(button(Ids::checkUpdate), nullptr);
  button(Ids::checkUpdate)->click();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return shown.model().commands().updateCheck().kind != SettingsUpdateCheck::Kind::checking;
  }));
  ASSERT_EQ(shown.model().commands().updateCheck(), SettingsUpdateCheck::available("9.1.0"))
      << shown.model().commands().updateCheck().text;
  ASSERT_NE(row("检查更新"), nullptr);
  EXPECT_EQ(row("检查更新")->value, "有新版本 9.1.0");
  ASSERT_NE(button(Ids::installUpdate), nullptr);
  EXPECT_EQ(button(Ids::installUpdate)->text().toStdString(), "更新到 9.1.0…");
  button(Ids::installUpdate)->click();
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return std::filesystem::exists(dir / "terminal.args"); }));
  const std::string args = testing::readFile(dir / "terminal.args");
  EXPECT_NE(args.find("/kestro\nupdate\n"), std::string::npos) << args;
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

} // namespace
} // namespace kestro
