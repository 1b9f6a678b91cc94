// The settings window's real panes on Qt's offscreen platform: the window's own page builders and
// commands over a scripted daemon, with a virtual clock and a scripted release manifest. Each
// screen is saved as a picture and compared as structure.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "ClipCheck.hpp"
#include "SettingsStructure.hpp"
#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "host_kit/desktop/agents/AgentCatalog.hpp"
#include "host_kit/ui/QtAsioLoop.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "support/QtTestApplication.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"

namespace kestro {
namespace {

using testing::expectGolden;

ConnectorStatus connector(std::string kind, std::optional<std::string> id, std::string name,
                          bool enabled, std::optional<std::string> health) {
  ConnectorStatus c;
  c.kind = std::move(kind);
  c.connectorId = std::move(id);
  c.name = std::move(name);
  c.available = true;
  c.enabled = enabled;
  c.summary = enabled ? "就绪" : "已停用";
  c.health = std::move(health);
  return c;
}

// A wall-clock time `hours` and a quarter before the virtual clock's start, as the daemon writes
// it: the phone rows show the time since then, counted from the rig's clock.
std::string hoursAgo(int hours) {
  const auto then =
      VirtualClock::wallStart() - std::chrono::hours(hours) - std::chrono::minutes(15);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(then);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

PhoneInfo phone(std::string id, std::string name, std::optional<std::string> lastSeen) {
  PhoneInfo p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.addedAt = "2026-12-01T09:30:00Z";
  p.lastSeenAt = std::move(lastSeen);
  return p;
}

// The daemon as values behind a scripted admin client, the window's own panes and commands, and
// a release manifest answered by the test; time moves only when the test says.
struct Rig {
  testing::FakeAdminDaemon daemon;
  HostStatus status;
  HostSettings settings;
  std::vector<PhoneInfo> phones;
  // The manifest's Linux release; empty leaves the check waiting on the clock.
  std::optional<LinuxRelease> release;
  std::vector<std::pair<std::string, std::string>> confirmations;
  std::unique_ptr<QtAsioLoop> loop;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  QPointer<SettingsWindow> window;

  Rig() {
    // Dates show in local time: the goldens are made in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testing::qtApplication();
    loop = std::make_unique<QtAsioLoop>();
    status.version = "1.0.5";
    status.connection = "disconnected";
    status.summary = "未配对";
    status.pairingStage = "idle";
    status.relayURL = "wss://relay.kestro.app/ws";
    status.connectors = {connector("codex", std::nullopt, "Codex", true, "ok"),
                         connector("claude", std::nullopt, "Claude Code", true, "ok")};
    settings.relayURL = status.relayURL;
    settings.projectsRoot = "/home/ada/KestroProjects";
    settings.defaultProjectsRoot = "/home/ada/KestroProjects";
    settings.codexHome = "/home/ada/.codex";
    settings.pollIntervalSeconds = 3;
    settings.codexBinary = "/usr/local/bin/codex";
    settings.claudeBinary = "/usr/local/bin/claude";
    settings.claudeSettingsFile = "/home/ada/.claude/settings.json";
    daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
      auto response = AdminResponse::success();
      if (request.caseName() == "settings") {
        response.settings = settings;
        response.status = status;
      } else if (request.caseName() == "phones") {
        response.phones = phones;
      } else {
        response.status = status;
      }
      return response;
    };
  }

  ~Rig() {
    delete window.data();
    clock->cancelSleepers();
    loop->poll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.reset();
  }

  SettingsWindowServices services() {
    SettingsWindowServices s;
    s.executor = loop->executor();
    s.clock = clock;
    // The screens show the panes at rest: whether the window manager activates the window in
    // time (which starts a re-detection on the agents pane) depends on the machine's load.
    s.redetectAutomatically = [] {};
    s.send = daemon.sender();
    s.daemonLockHeld = [] { return true; };
    s.taskInstalled = []() -> Awaitable<bool> { co_return false; };
    s.trayAutostart = [] { return false; };
    s.controllerDaemonRunning = [] { return true; };
    s.startingDaemon = [] { return false; };
    s.showError = [](const std::string &text) { ADD_FAILURE() << "warning: " << text; };
    auto &actions = s.actions;
    actions.version = "1.0.5";
    actions.logPath = "/home/ada/.local/share/Kestro/daemon.log";
    actions.dataDirectory = "/home/ada/.local/share/Kestro";
    actions.catalog = std::make_shared<const AgentCatalog>(acp::AcpRegistrySnapshot::entries(),
                                                           AgentCatalog::featuredIds());
    actions.environment = {{"KESTRO_DOWNLOAD_BASE", "https://downloads.example"}};
    actions.latestRelease = [this](std::string) -> Awaitable<std::optional<LinuxRelease>> {
      auto answer = release;
      if (!answer) {
        co_await clock->sleepFor(std::chrono::minutes(5));
      }
      co_return answer;
    };
    actions.confirm = [this](const std::string &text, const std::string &title) {
      confirmations.emplace_back(text, title);
      return false;
    };
    return s;
  }

  SettingsWindow &open(std::optional<SettingsPane> pane = std::nullopt) {
    window = SettingsWindow::open(services(), std::move(pane));
    EXPECT_TRUE(testing::processEventsUntil([&] {
      const auto &model = window->model();
      return model.state().loaded && model.taskInstalled().has_value() &&
             model.state().phones.size() == phones.size();
    }));
    return *window;
  }

  // The daemon's answers changed: the window reads them again.
  void reload() {
    window->model().reload();
    EXPECT_TRUE(testing::processEventsUntil([&] {
      const auto &state = window->model().state();
      return state.status && state.status->phones == status.phones &&
             state.phones.size() == phones.size() && state.settings &&
             state.settings->claudeHooksInstalled == settings.claudeHooksInstalled &&
             state.settings->developerMode == settings.developerMode;
    }));
  }

  void pair(std::vector<PhoneInfo> paired) {
    phones = std::move(paired);
    status.paired = true;
    status.phones = static_cast<int>(phones.size());
    status.connection = "connected";
    status.summary = "已连接";
    status.pairingStage = "claimed";
    status.agentId = "a1b2c3d4e5f6a7b8";
    status.keyFingerprint = "3F9A-11C2";
  }

  // Time passes on the virtual clock once what is ready ran up to its sleeps; what it wakes runs
  // on the Qt loop.
  void pass(Duration span) {
    loop->poll();
    clock->advance(span);
    loop->poll();
  }
};

// The text of a page row's value, for a row with this title.
std::optional<std::string> valueOf(SettingsWindow &window, const std::string &title) {
  for (const auto &item : window.model().layout().items) {
    if (item.kind == PageItem::Kind::row && item.row.title == title) {
      return item.row.value;
    }
  }
  return std::nullopt;
}

TEST(SettingsPaneScreens, GeneralUnpairedPairedAndWithDeveloperOptions) {
  Rig rig;
  auto &window = rig.open();
  expectGolden(window, "settings-general-unpaired");
  auto *pair = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::pair));
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->text().toStdString(), "配对手机…");

  rig.pair({phone("p1", "Pixel 8", hoursAgo(2)), phone("p2", "iPhone 15", hoursAgo(5))});
  rig.reload();
  expectGolden(window, "settings-general-paired");
  EXPECT_EQ(pair->text().toStdString(), "再配一台手机…");
  EXPECT_EQ(window.control(SettingsPanes::Ids::productionRelay), nullptr);

  // Developer mode brings the relay section with its switches.
  rig.settings.developerMode = true;
  rig.reload();
  expectGolden(window, "settings-general-developer");
  EXPECT_NE(window.control(SettingsPanes::Ids::productionRelay), nullptr);
  EXPECT_NE(window.control(SettingsPanes::Ids::hideDeveloper), nullptr);
}

TEST(SettingsPaneScreens, AgentsCollapsedAndExpanded) {
  Rig rig;
  auto &window = rig.open(SettingsPane::agents());
  expectGolden(window, "settings-agents-collapsed");
  const auto collapsed = window.model().layout().items.size();
  auto *more = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::showAllAcp));
  ASSERT_NE(more, nullptr);
  more->click();
  ASSERT_TRUE(window.model().commands().showAllAcp());
  EXPECT_GT(window.model().layout().items.size(), collapsed);
  expectGolden(window, "settings-agents-expanded");
}

TEST(SettingsPaneScreens, ConnectorPanes) {
  Rig rig;
  rig.status.connectors.push_back(connector("acp", "gemini", "Gemini CLI", true, "degraded"));
  rig.status.connectors.push_back(connector("pi", std::nullopt, "Pi", false, std::nullopt));
  auto &window = rig.open(SettingsPane::connector("codex"));
  expectGolden(window, "settings-connector-codex");

  window.model().select(SettingsPane::connector("claude"));
  expectGolden(window, "settings-connector-claude");
  auto hooksButton = [&] {
    auto *button = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::claudeHooks));
    return button ? button->text().toStdString() : std::string("(none)");
  };
  EXPECT_EQ(hooksButton(), "安装 hooks");
  rig.settings.claudeHooksInstalled = true;
  rig.reload();
  expectGolden(window, "settings-connector-claude-hooks");
  EXPECT_EQ(hooksButton(), "卸载 hooks");

  window.model().select(SettingsPane::connector("acp:gemini"));
  expectGolden(window, "settings-connector-acp");

  window.model().select(SettingsPane::connector("pi"));
  expectGolden(window, "settings-connector-disabled");
  auto *enabled = qobject_cast<QCheckBox *>(window.control(SettingsPanes::Ids::connectorEnabled));
  ASSERT_NE(enabled, nullptr);
  EXPECT_FALSE(enabled->isChecked());
}

TEST(SettingsPaneScreens, PhonePanes) {
  Rig rig;
  rig.pair({phone("p1", "Pixel 8", hoursAgo(2))});
  auto &window = rig.open(SettingsPane::phone("p1"));
  expectGolden(window, "settings-phone-one");
  auto *dissolve = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::dissolve));
  ASSERT_NE(dissolve, nullptr);
  EXPECT_EQ(dissolve->text().toStdString(), "解散配对…");
  EXPECT_EQ(window.control(SettingsPanes::Ids::removePhone), nullptr);

  // Declining the confirmation sends nothing.
  dissolve->click();
  ASSERT_EQ(rig.confirmations.size(), 1u);
  EXPECT_EQ(rig.daemon.count("unpair"), 0u);

  rig.pair({phone("p1", "Pixel 8", hoursAgo(2)), phone("p2", "iPhone 15", std::nullopt)});
  rig.reload();
  window.model().select(SettingsPane::phone("p2"));
  expectGolden(window, "settings-phone-two");
  auto *remove = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::removePhone));
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->text().toStdString(), "移除这台手机…");
  EXPECT_EQ(window.control(SettingsPanes::Ids::dissolve), nullptr);
}

TEST(SettingsPaneScreens, AboutInEachUpdateState) {
  Rig rig;
  auto &window = rig.open(SettingsPane::about());
  expectGolden(window, "settings-about-idle");
  auto check = [&] {
    auto *button = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::checkUpdate));
    ASSERT_NE(button, nullptr);
    button->click();
  };

  // No answer: checking, then the 30 s cap fails it.
  check();
  EXPECT_EQ(window.model().commands().updateCheck(), SettingsUpdateCheck::checking());
  expectGolden(window, "settings-about-checking");
  rig.pass(SettingsCommands::updateCheckLimit);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return window.model().commands().updateCheck().kind == SettingsUpdateCheck::Kind::failed;
  }));
  expectGolden(window, "settings-about-failed");
  EXPECT_EQ(valueOf(window, "检查更新"), "检查失败：没有回应");

  LinuxRelease release;
  release.available = true;
  release.version = "1.0.5";
  rig.release = release;
  check();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return window.model().commands().updateCheck() == SettingsUpdateCheck::latest(); }));
  expectGolden(window, "settings-about-latest");

  release.version = "1.2.0";
  rig.release = release;
  check();
  ASSERT_TRUE(testing::processEventsUntil([&] {
    return window.model().commands().updateCheck() == SettingsUpdateCheck::available("1.2.0");
  }));
  expectGolden(window, "settings-about-available");
  auto *install = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::installUpdate));
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->text().toStdString(), "更新到 1.2.0…");
}

// Every page, unpaired and paired, at 1, 1.25 and 1.5 times: no text is cut off and no
// caption overflows its button. The unpaired phone page is the one a revoked pairing leaves.
class SettingsPagesAtScale : public ::testing::TestWithParam<double> {};

TEST_P(SettingsPagesAtScale, NothingIsCutOff) {
  const double scale = GetParam();
  testing::startAtScale(scale);
  const std::vector<std::pair<std::string, SettingsPane>> pages{
      {"general", SettingsPane::general()},
      {"agents", SettingsPane::agents()},
      {"connector-codex", SettingsPane::connector("codex")},
      {"connector-claude", SettingsPane::connector("claude")},
      {"phone", SettingsPane::phone("p1")},
      {"about", SettingsPane::about()}};
  for (const bool paired : {false, true}) {
    Rig rig;
    if (paired) {
      rig.pair({phone("p1", "Pixel 8", hoursAgo(2)), phone("p2", "iPhone 15", std::nullopt)});
      rig.status.agentId = "agent-7f3c9e2a41d0";
      rig.status.keyFingerprint = "672f3a1b";
    } else {
      rig.status.lastError = "配对已被撤销，请重新配对";
    }
    auto &window = rig.open();
    for (const auto &[name, pane] : pages) {
      window.model().select(pane);
      if (pane == SettingsPane::agents()) {
        // Every agent row, the whole list open.
        auto *more = qobject_cast<QPushButton *>(window.control(SettingsPanes::Ids::showAllAcp));
        if (more && more->text() == QStringLiteral("展开")) {
          more->click();
        }
      }
      const std::string picture = "settings-" + name + (paired ? "-paired" : "-unpaired");
      // Long pages are looked at from top to bottom, a window's height at a time.
      const int height = SettingsWindowModel::clientHeight;
      const int parts = (window.model().contentHeight() + height - 1) / height;
      for (int part = 0; part < std::max(parts, 1); ++part) {
        window.model().scrollTo(part * height);
        testing::savePicture(window, picture + (part == 0 ? "" : "-" + std::to_string(part)),
                             scale);
        for (const auto &cut : testing::clippedLabels(window.labels(), scale)) {
          ADD_FAILURE() << picture << ": " << cut;
        }
        for (const auto &cut : testing::clippedButtons(window, scale)) {
          ADD_FAILURE() << picture << ": " << cut;
        }
      }
      window.model().scrollTo(0);
      // A page taller than the window shows its scroll bar.
      EXPECT_EQ(window.scrollBar().isVisible(),
                window.model().contentHeight() > SettingsWindowModel::clientHeight)
          << picture;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, SettingsPagesAtScale,
                         ::testing::ValuesIn(testing::windowScales()));

} // namespace
} // namespace kestro
