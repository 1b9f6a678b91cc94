// The tray menu as Qt shows it: built from a tray controller over a daemon played by values,
// grabbed as a window (pictures saved, structure compared with goldens), and its actions run
// the commands of their ids.
#include <gtest/gtest.h>

#include <QAction>
#include <QTextDocument>
#include <filesystem>

#include "host_kit/desktop/DesktopTestSupport.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/ui/TrayMenuView.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "support/Goldens.hpp"
#include "support/QtTestApplication.hpp"
#include "support/VirtualClock.hpp"
#include "support/XSession.hpp"
#include "support/fakes/FakeTrayIconView.hpp"
#include "support/fakes/FakeUiQueue.hpp"
#include "support/fakes/FakeWindowOpener.hpp"

namespace kestro {
namespace {

const WallTime now =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(12);

ConnectorStatus connector(std::string kind, std::string name, bool available) {
  ConnectorStatus status;
  status.kind = std::move(kind);
  status.name = std::move(name);
  status.available = available;
  status.enabled = true;
  status.summary = available ? "可用 · 0 个任务" : "本机未检测到";
  return status;
}

// A tray controller over a daemon of plain values; workers run when the test settles the queue.
struct Rig {
  bool lockHeld = true;
  std::optional<HostStatus> status;
  std::vector<PhoneInfo> phones;
  std::vector<PhoneTaskInfo> tasks;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::string> update;
  // The answer to the menu's own requests (not status, phones or phone tasks).
  AdminResponse commandAnswer = AdminResponse::success();
  std::vector<AdminRequest> commands;
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
  bool opens = true;                        // whether the desktop opener manages
  std::optional<std::string> updateFailure; // why the update's terminal did not open
  bool stoppedOnPurpose = false;
  int starts = 0;

  std::shared_ptr<FakeUiQueue> queue = FakeUiQueue::make();
  FakeTrayIconView view;
  FakeWindowOpener windows;
  std::shared_ptr<TrayController> controller;

  Rig() {
    testing::qtApplication();
    HostStatus s;
    s.version = "1.0.5";
    s.summary = "已连接";
    s.connection = "connected";
    s.relayURL = std::string(RelayEndpoint::defaultURLString);
    status = s;
    auto services = std::make_shared<TrayServices>();
    services->probeLock = [this] { return InstanceLock::State{lockHeld, std::nullopt}; };
    services->send = [this](const AdminRequest &request, Duration) {
      AdminResponse response = AdminResponse::success();
      if (request.as<AdminRequest::Status>() || request.as<AdminRequest::PhoneTasks>()) {
        if (!status) {
          throw std::runtime_error("no daemon");
        }
        response.status = status;
        response.phoneTasks = tasks;
        response.phoneTaskCounts = counts;
      } else if (request.as<AdminRequest::Phones>()) {
        response.phones = phones;
      } else {
        commands.push_back(request);
        response = commandAnswer;
      }
      return response;
    };
    services->stoppedOnPurpose = [this] { return stoppedOnPurpose; };
    services->startDaemon = [this] {
      ++starts;
      throw std::runtime_error("cannot start");
    };
    services->waitForReady = [](Duration) { return std::optional<HostStatus>(); };
    services->availableUpdate = [this](WallTime) { return update; };
    services->sleep = [](Duration) {};
    // The menu is read at the test's wall time.
    auto clock = std::make_shared<VirtualClock>();
    clock->setWallNow(now);
    services->clock = clock;
    services->warn = [this](const std::string &text) { warnings.push_back(text); };
    controller = std::make_shared<TrayController>(services, queue, view, windows);
  }

  // Workers hold the queue: none may be left waiting.
  ~Rig() { queue->settle(); }

  std::unique_ptr<TrayMenuView> menu() {
    controller->refresh();
    queue->settle();
    TrayMenuHooks hooks;
    hooks.openPairing = [this] { calls.push_back("pair"); };
    hooks.quit = [this] { calls.push_back("quit"); };
    hooks.open = [this](const std::string &target) {
      calls.push_back("open " + target);
      return opens;
    };
    hooks.resumeFailed = [this](const std::string &text) { calls.push_back("resume " + text); };
    hooks.runUpdate = [this]() -> std::optional<std::string> {
      calls.push_back("update");
      return updateFailure;
    };
    return std::make_unique<TrayMenuView>(controller,
                                          trayMenuActions(controller, hooks, "/data/daemon.log"));
  }
};

// Shows the menu (it rebuilds itself as it is about to show) and hides it again.
void popup(QMenu &menu) {
  menu.popup(QPoint(40, 40));
  QCoreApplication::processEvents();
}

nlohmann::json describe(const QMenu &menu) {
  nlohmann::json items = nlohmann::json::array();
  for (const QAction *action : menu.actions()) {
    if (action->isSeparator()) {
      items.push_back("-");
    } else if (const QMenu *submenu = action->menu()) {
      items.push_back({{"submenu", action->text().toStdString()},
                       {"enabled", action->isEnabled()},
                       {"items", describe(*submenu)}});
    } else {
      nlohmann::json item{{"text", action->text().toStdString()},
                          {"id", menuActionId(*action)},
                          {"enabled", action->isEnabled()}};
      if (action->isChecked()) {
        item["checked"] = true;
      }
      if (menu.defaultAction() == action) {
        item["default"] = true;
      }
      items.push_back(item);
    }
  }
  return items;
}

// The menu as shown: its picture saved (and those of its submenus), its structure compared.
void expectGolden(QMenu &menu, const std::string &name) {
  popup(menu);
  ASSERT_TRUE(menu.isVisible());
  std::filesystem::create_directories(testing::screenshotFolder());
  const QPixmap picture = menu.grab();
  EXPECT_GT(picture.height(), 100);
  picture.save(QString::fromStdString((testing::screenshotFolder() / (name + ".png")).string()));
  int index = 0;
  for (QAction *action : menu.actions()) {
    if (QMenu *submenu = action->menu()) {
      submenu->popup(QPoint(300, 40));
      QCoreApplication::processEvents();
      submenu->grab().save(QString::fromStdString(
          (testing::screenshotFolder() / (name + "-sub" + std::to_string(index++) + ".png"))
              .string()));
      submenu->hide();
    }
  }
  const auto actual = describe(menu);
  menu.hide();
  EXPECT_EQ(actual, testing::golden("host_kit/ui/goldens/" + name + ".json", actual)) << name;
}

QAction *actionOf(const QMenu &menu, std::uint64_t id) {
  for (QAction *action : menu.actions()) {
    if (action->menu()) {
      if (QAction *found = actionOf(*action->menu(), id)) {
        return found;
      }
    } else if (menuActionId(*action) == id && !action->isSeparator()) {
      return action;
    }
  }
  return nullptr;
}

std::vector<const QAction *> allItems(const QMenu &menu) {
  std::vector<const QAction *> items;
  for (const QAction *action : menu.actions()) {
    if (action->menu()) {
      auto inner = allItems(*action->menu());
      items.insert(items.end(), inner.begin(), inner.end());
    } else if (!action->isSeparator()) {
      items.push_back(action);
    }
  }
  return items;
}

TEST(TrayMenuView, StoppedDaemon) {
  Rig rig;
  rig.lockHeld = false;
  rig.status.reset();
  auto view = rig.menu();
  // Opening the menu on a stopped daemon starts it: the status line says so meanwhile.
  expectGolden(view->menu(), "menu-stopped");
  EXPECT_TRUE(rig.controller->startingDaemon());
  rig.queue->settle();
  EXPECT_EQ(rig.warnings.size(), 1u);
  ASSERT_NE(view->menu().defaultAction(), nullptr);
  EXPECT_EQ(view->menu().defaultAction()->text().toStdString(), "打开 Kestro");
}

// `kestro down` stopped the daemon: opening the menu leaves it stopped and says so; the menu's
// entry starts it.
TEST(TrayMenuView, ADaemonStoppedOnPurposeIsStartedOnlyByItsEntry) {
  Rig rig;
  rig.lockHeld = false;
  rig.status.reset();
  rig.stoppedOnPurpose = true;
  auto view = rig.menu();
  popup(view->menu());
  view->menu().hide();
  rig.queue->settle();
  EXPECT_EQ(rig.starts, 0);
  EXPECT_FALSE(rig.controller->startingDaemon());
  const QAction *line = view->menu().actions()[2];
  EXPECT_EQ(line->text().toStdString(), "Kestro · 后台已停止（kestro down）");
  QAction *start = actionOf(view->menu(), TrayMenuIds::startDaemon);
  ASSERT_NE(start, nullptr);
  start->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.starts, 1);
  ASSERT_EQ(rig.warnings.size(), 1u);
  EXPECT_TRUE(rig.warnings[0].starts_with("后台没有启动起来：")) << rig.warnings[0];
}

TEST(TrayMenuView, UnpairedWithAgents) {
  Rig rig;
  rig.status->relayURL = std::string(RelayEndpoint::testURLString);
  rig.status->connectors = {connector("claude", "R&D Claude", true),
                            connector("codex", "Codex", false)};
  rig.status->summary = "等待手机扫码";
  rig.status->connection = "waitingForClaim";
  auto view = rig.menu();
  expectGolden(view->menu(), "menu-unpaired");
  // "&&" in an entry shows one "&" (Qt's own reading of a mnemonic text).
  const QAction *agent = view->menu().actions()[5];
  ASSERT_NE(agent->menu(), nullptr);
  EXPECT_EQ(agent->iconText().toStdString().substr(0, 10), "R&D Claude");
}

TEST(TrayMenuView, PairedWithPhonesAndSessions) {
  Rig rig;
  rig.status->paired = true;
  rig.status->phones = 2;
  rig.status->runningTasks = 1;
  auto codex = connector("codex", "Codex", true);
  auto acp = connector("acp", "Gemini", true);
  acp.connectorId = "gemini";
  acp.enabled = false;
  acp.summary = "已停用";
  rig.status->connectors = {codex, acp};
  rig.phones = {PhoneInfo{"p1", "Pixel 8", "", "2026-03-01T11:00:00Z", 1},
                PhoneInfo{"p2", "iPhone", "", {}, 0}};
  for (int i = 0; i < 3; ++i) {
    PhoneTaskInfo task;
    task.id = "t" + std::to_string(i);
    task.connector = "codex";
    task.title = i == 0 ? "" : "修复登录页 " + std::to_string(i);
    task.projectName = "shop";
    task.updatedAt = "2026-03-01T11:30:00Z";
    task.status = "completed";
    task.canContinue = i != 2;
    rig.tasks.push_back(task);
  }
  rig.counts = {{"codex", 25}};
  auto view = rig.menu();
  // The first menu of a paired daemon finds the phones the refresh loaded.
  expectGolden(view->menu(), "menu-paired");

  // Every opening reads the phone list again for the next one.
  rig.phones.resize(1);
  popup(view->menu());
  view->menu().hide();
  rig.queue->settle();
  popup(view->menu());
  view->menu().hide();
  EXPECT_EQ(view->model().phones.size(), 1u);
}

// A path in an agent's summary or a long error does not widen the menu across the screen: the
// path is elided in the middle (its file name stays), a long line at its end, and the whole
// text is the item's tooltip. The menu reads the phones before it first opens.
TEST(TrayMenuView, LongPathsAndErrorsKeepTheMenuNarrow) {
  Rig rig;
  rig.status->paired = true;
  rig.status->phones = 1;
  rig.status->lastError = "连接 relay 失败：" + std::string(120, 'x');
  auto codex = connector("codex", "Codex", true);
  codex.summary =
      "出错：/home/ada/.local/share/pnpm/global/5/node_modules/@openai/codex/bin/codex.js 不能执行";
  rig.status->connectors = {codex};
  rig.phones = {PhoneInfo{"p1", "Pixel 8", "", "2026-03-01T11:00:00Z", 1}};
  auto view = rig.menu();
  // Filled as the controller learned, before any opening.
  EXPECT_EQ(view->model().phones.size(), 1u);
  popup(view->menu());
  const QPixmap picture = view->menu().grab();
  std::filesystem::create_directories(testing::screenshotFolder());
  picture.save(
      QString::fromStdString((testing::screenshotFolder() / "menu-long-path.png").string()));
  EXPECT_LT(view->menu().width(), 600);
  const QAction *agent = nullptr;
  for (const QAction *action : view->menu().actions()) {
    if (action->menu()) {
      agent = action;
    }
  }
  ASSERT_NE(agent, nullptr);
  QMenu *submenu = agent->menu();
  submenu->popup(QPoint(300, 40));
  QCoreApplication::processEvents();
  submenu->grab().save(
      QString::fromStdString((testing::screenshotFolder() / "menu-long-path-sub.png").string()));
  EXPECT_LT(submenu->width(), 600);
  const std::string first = submenu->actions()[0]->text().toStdString();
  EXPECT_NE(first.find("/home/ada/…/bin/codex.js"), std::string::npos) << first;
  EXPECT_NE(submenu->actions()[0]->toolTip().toStdString().find("不能执行"), std::string::npos);
  submenu->hide();
  view->menu().hide();
}

// Long phone and agent names are cut short with "…" (whole in their tooltips), so that the
// menu stays narrow and its values stand near their names.
TEST(TrayMenuView, LongPhoneAndAgentNamesKeepTheMenuNarrow) {
  Rig rig;
  rig.status->paired = true;
  rig.status->phones = 2;
  const std::string longName = "一台名字很长很长很长很长很长很长很长很长很长很长很长很长的手机";
  rig.status->connectors = {
      connector("codex", "Codex 的一个名字特别特别特别特别特别长的副本", true),
      connector("claude", "Claude Code", true)};
  rig.phones = {PhoneInfo{"p1", longName, "", "2026-03-01T11:00:00Z", 1},
                PhoneInfo{"p2", longName + longName, "", "2026-03-01T11:00:00Z", 3}};
  auto view = rig.menu();
  popup(view->menu());
  view->menu().grab().save(
      QString::fromStdString((testing::screenshotFolder() / "menu-long-names.png").string()));
  EXPECT_LT(view->menu().width(), 600);
  bool cut = false;
  for (const QAction *action : view->menu().actions()) {
    if (action->toolTip().contains(QString::fromStdString(longName))) {
      EXPECT_TRUE(action->text().contains(QStringLiteral("…"))) << action->text().toStdString();
      cut = true;
    }
  }
  EXPECT_TRUE(cut) << "the phones are listed with their whole names as tooltips";
  view->menu().hide();
}

// What a tooltip shows: Qt takes a text that looks like markup as rich text.
QString shownTooltip(const QAction &action) {
  QTextDocument document;
  if (Qt::mightBeRichText(action.toolTip())) {
    document.setHtml(action.toolTip());
  } else {
    document.setPlainText(action.toolTip());
  }
  return document.toPlainText();
}

// Session titles, phone names and agent summaries are outside text: markup in them shows as
// written in the tooltips instead of being read as rich text.
TEST(TrayMenuView, TooltipsShowOutsideTextAsWritten) {
  Rig rig;
  rig.status->paired = true;
  rig.status->phones = 1;
  auto codex = connector("codex", "Codex", true);
  codex.summary = "出错：<img src=\"/tmp/x.png\"> 不能执行";
  rig.status->connectors = {codex};
  rig.phones = {PhoneInfo{"p1", "<b>Bob</b><!-- 的手机", "", "2026-03-01T11:00:00Z", 1}};
  PhoneTaskInfo task;
  task.id = "t1";
  task.connector = "codex";
  task.title = "Fix the <div> layout & <p>spacing";
  task.projectName = "shop";
  task.updatedAt = "2026-03-01T11:30:00Z";
  task.status = "completed";
  task.canContinue = true;
  rig.tasks = {task};
  auto view = rig.menu();
  popup(view->menu());
  view->menu().hide();
  std::vector<std::string> wanted{"Fix the <div> layout & <p>spacing", "<b>Bob</b><!-- 的手机",
                                  "<img src=\"/tmp/x.png\"> 不能执行"};
  std::vector<const QAction *> actions = allItems(view->menu());
  for (const QAction *action : view->menu().actions()) {
    if (action->menu()) {
      actions.push_back(action);
    }
  }
  for (const auto &text : wanted) {
    bool found = false;
    for (const QAction *action : actions) {
      found = found || shownTooltip(*action).toStdString().find(text) != std::string::npos;
    }
    EXPECT_TRUE(found) << text;
  }
}

// A notification area that draws the menu itself (over D-Bus) never shows the widget: while it
// has the menu open (between aboutToShow and aboutToHide), a refresh leaves the entries the user
// is choosing from in place; once closed, the menu follows the daemon again.
TEST(TrayMenuView, AMenuOpenInTheNotificationAreaIsNotRebuiltUnderThePointer) {
  Rig rig;
  rig.status->connectors = {connector("codex", "Codex", true)};
  auto view = rig.menu();
  emit view->menu().aboutToShow();
  rig.queue->settle();
  ASSERT_FALSE(view->menu().isVisible());
  QAction *codex = actionOf(view->menu(), 1000);
  ASSERT_NE(codex, nullptr);
  rig.status->connectors.push_back(connector("claude", "Claude Code", true));
  rig.controller->refresh();
  rig.queue->settle();
  EXPECT_EQ(actionOf(view->menu(), 1000), codex) << "rebuilt while open";
  EXPECT_EQ(actionOf(view->menu(), 1001), nullptr);

  emit view->menu().aboutToHide();
  rig.controller->refresh();
  rig.queue->settle();
  EXPECT_NE(actionOf(view->menu(), 1001), nullptr) << "the closed menu follows the daemon";
}

TEST(TrayMenuView, ActionsCarryTheirIdsAndRunTheirCommands) {
  Rig rig;
  rig.status->connectors = {connector("codex", "Codex", true)};
  rig.update = "1.1.0";
  auto view = rig.menu();
  popup(view->menu());
  view->menu().hide();

  for (std::uint64_t id : {1, 10, 7, 4, 6, 9}) {
    QAction *action = actionOf(view->menu(), id);
    ASSERT_NE(action, nullptr) << id;
    action->trigger();
  }
  actionOf(view->menu(), 4000)->trigger();
  rig.queue->settle();
  // The log and the update start on workers.
  EXPECT_EQ(rig.calls,
            (std::vector<std::string>{"pair", "quit", "open /data/daemon.log", "update"}));
  EXPECT_TRUE(rig.warnings.empty());

  // Nothing on this computer opens the log or the help page: a box says so.
  rig.opens = false;
  actionOf(view->menu(), TrayMenuIds::log)->trigger();
  actionOf(view->menu(), TrayMenuIds::help)->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.warnings,
            (std::vector<std::string>{TrayCommands::unopenedText("/data/daemon.log"),
                                      TrayCommands::unopenedText(TrayMenu::helpPage())}));
  rig.warnings.clear();
  rig.opens = true;

  // No terminal for the update: a box says so.
  rig.updateFailure = "打不开终端：找不到终端程序";
  actionOf(view->menu(), TrayMenuIds::update)->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.warnings, std::vector<std::string>{"打不开终端：找不到终端程序"});
  rig.warnings.clear();
  rig.calls.clear();
  EXPECT_EQ(rig.windows.opened, (std::vector<std::string>{"home", "settings", "settings codex"}));

  // "启用" on the enabled Codex turns it off; the menu is busy until the daemon answered.
  QAction *enable = actionOf(view->menu(), 1000);
  ASSERT_NE(enable, nullptr);
  EXPECT_EQ(enable->text().toStdString(), "启用");
  EXPECT_TRUE(enable->isChecked());
  enable->trigger();
  EXPECT_TRUE(rig.controller->busy());
  popup(view->menu());
  view->menu().hide();
  for (const QAction *item : allItems(view->menu())) {
    EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();
  }
  rig.queue->settle();
  EXPECT_FALSE(rig.controller->busy());
  ASSERT_EQ(rig.commands.size(), 1u);
  EXPECT_EQ(rig.commands[0], AdminRequest(AdminRequest::SetConnector{"codex", false}));
  // A toggle shows no balloon and no box; the next refresh shows the new state.
  EXPECT_TRUE(rig.view.balloons.empty());
  EXPECT_TRUE(rig.warnings.empty());
  popup(view->menu());
  view->menu().hide();
  EXPECT_TRUE(actionOf(view->menu(), 1)->isEnabled());

  // A daemon that does not know a request is explained in a box.
  rig.commandAnswer = AdminResponse::failure("?");
  rig.commandAnswer.code = "unknownRequest";
  actionOf(view->menu(), 1000)->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.warnings,
            (std::vector<std::string>{"后台版本太旧，重新运行 kestro up 换成新版本后再试"}));
  EXPECT_FALSE(rig.controller->busy());
}

TEST(TrayMenuView, EndingTerminalsShowsABalloonAndAFailedResumeABox) {
  Rig rig;
  rig.status->terminalSessions = 2;
  rig.status->connectors = {connector("codex", "Codex", true)};
  PhoneTaskInfo task;
  task.id = "t1";
  task.connector = "codex";
  task.title = "修 bug";
  task.canContinue = true;
  rig.tasks = {task};
  auto view = rig.menu();
  popup(view->menu());
  view->menu().hide();

  actionOf(view->menu(), 11)->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.commands.at(0), AdminRequest(AdminRequest::EndTerminals{}));
  EXPECT_EQ(rig.view.balloonTexts(), (std::vector<std::string>{"已结束手机开的全部终端"}));

  // The daemon refuses to resume: the box titled for resuming says why.
  rig.commandAnswer = AdminResponse::failure("这个会话没法续聊");
  actionOf(view->menu(), 5000)->trigger();
  rig.queue->settle();
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"resume 这个会话没法续聊"}));
}

} // namespace
} // namespace kestro
