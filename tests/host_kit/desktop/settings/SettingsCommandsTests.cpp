// The settings window's commands and actions on a window model in virtual time against a
// scripted daemon, with the dialogs answered by the test; the logon unit through the installer
// with a scripted systemctl (and the real one, which has no user manager here); the update check
// against a loopback release server.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "host_kit/desktop/settings/SettingsWindowModel.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "platform/PlatformTexts.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "support/AsyncExpect.hpp"
#include "support/StaticHTTPServer.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"
#include "support/fakes/FakeToolRunner.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Check = SettingsUpdateCheck;

// The base for the settings tests. It acts as the daemon and the desktop at once: the daemon's
// answers are built from `settings`, `status` and `phones`, so a test changes the daemon's state
// by assigning to them, and what the window shows or asks is appended to `shown` in order, as a
// kind followed by the text.
class SettingsCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings.projectsRoot = "/home/u/Projects";
    settings.defaultProjectsRoot = "/home/u/KestroProjects";
    settings.codexHome = "/home/u/.codex";
    settings.pollIntervalSeconds = 5;
    status.connectors = {codex()};
    // The members are read when a request arrives, so changes made after opening show at the
    // window's next read. Requests not named here, such as SetConnector or RemovePhone, get a
    // plain success.
    daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
      const auto name = request.caseName();
      auto response = AdminResponse::success();
      if (name == "settings") {
        response.settings = settings;
        response.status = status;
      } else if (name == "phones") {
        response.phones = phones;
      } else if (name == "status") {
        response.status = status;
      } else if (name == "updateSettings") {
        const auto &update = std::get<AdminRequest::UpdateSettings>(request.payload).update;
        // An old daemon answers with success but leaves the field alone, so the window can only
        // tell from the settings that come back.
        if (update.developerMode && !oldDaemon) {
          settings.developerMode = *update.developerMode;
        }
        // Only developerMode is really stored. For the other fields the tests look at the request
        // that was sent, not at a changed setting.
        response.settings = settings;
      } else if (name == "redetectAgents" || name == "unpair") {
        // Leaves the request open, so a test can look at the window before the answer and then
        // answer by the call's index.
        if (hold) {
          return std::nullopt;
        }
        response.status = status;
      }
      return response;
    };
    // The three entries cover the combinations the tests need: https with an install command,
    // plain http without one, and no web site with one. Their order matters, since commands 1000
    // and 2000 plus the index refer to it.
    catalog.builtIn = {{"codex", "Codex", "https://codex.example/", "npm i -g codex"},
                       {"pi", "Pi", "http://pi.example/", std::nullopt},
                       {"dsh", "DeepSeek Harness", std::nullopt, "pipx install dsh"}};
  }

  void TearDown() override {
    if (auto window = SettingsWindowModel::current()) {
      // An opening comes back to this loop from the pool: the loop outlives it.
      EXPECT_TRUE(loop.runUntil([&] { return window->opensUnderWay() == 0; }));
      window->closed();
    }
    // Lets work that ended with the closing finish while the members its callbacks point to still
    // exist.
    runReady(loop.context);
  }

  // Available and already enabled, so the connector's switch turns it off.
  static ConnectorStatus codex() {
    ConnectorStatus c;
    c.kind = "codex";
    c.name = "Codex";
    c.available = true;
    c.enabled = true;
    return c;
  }

  // Built anew at each call. taskInstalled, logonUnit, latestRelease, actionEnvironment and
  // catalog are copied here, so a test has to set them before it opens the window; what the
  // closures read through `this`, such as confirmAnswer or picked, can change at any time.
  SettingsWindowServices services() {
    SettingsWindowServices s;
    s.executor = loop.context.get_executor();
    s.clock = loop.clock;
    s.send = daemon.sender();
    s.measure = std::make_shared<testing::FakeTextMeasurer>();
    s.daemonLockHeld = [] { return true; };
    s.taskInstalled = taskInstalled;
    s.trayAutostart = [this] { return autostart; };
    s.controllerDaemonRunning = [] { return true; };
    s.startingDaemon = [] { return false; };
    s.showError = [this](const std::string &text) { shown.push_back("warning " + text); };
    s.notify = [this](const std::string &text) { shown.push_back("balloon " + text); };
    s.refreshTray = [] {};
    auto &a = s.actions;
    // The title goes to `shown` and the long question to `questions`, so the order of events can
    // be compared without repeating the whole text.
    a.confirm = [this](const std::string &text, const std::string &title) {
      shown.push_back("confirm " + title);
      questions.push_back(text);
      return confirmAnswer;
    };
    a.inform = [this](const std::string &text, const std::string &title) {
      shown.push_back("info " + title + ": " + text);
    };
    // An empty `picked` is a cancelled dialog. The start folder is recorded too, with "-" when
    // none was given.
    a.chooseFolder = [this](const std::string &title, const std::optional<std::string> &start) {
      shown.push_back("picker " + title + " at " + start.value_or("-"));
      return picked;
    };
    a.copyToClipboard = [this](const std::string &text) {
      shown.push_back("copy " + text);
      return clipboardWorks;
    };
    a.open = [this](const std::string &target) {
      std::lock_guard guard(openedMutex); // called on the shared pool
      opened.push_back(target);
      return opens;
    };
    a.openPairing = [this] { shown.push_back("pairing"); };
    a.openTerminal = [this](const ConnectorStatus &c) { shown.push_back("terminal " + c.key()); };
    // The returned text is the reason no terminal could be opened; std::nullopt means it was.
    a.runUpdate = [this]() -> std::optional<std::string> {
      shown.push_back("update terminal");
      return updateTerminalFailure;
    };
    a.setLogonUnit = logonUnit;
    a.setTrayAutostart = [this](bool on) {
      // Only switching on can fail here, and it throws before `autostart` changes.
      if (on && autostartFails) {
        throw ServiceError("写不进 autostart");
      }
      autostart = on;
    };
    a.latestRelease = latestRelease;
    a.recordLatest = [this](const std::string &version) { shown.push_back("record " + version); };
    // The version that counts as installed: the update tests offer 1.0.5 as the same and 1.0.7 or
    // 1.0.8 as newer.
    a.version = "1.0.5";
    a.environment = actionEnvironment;
    a.logPath = "/home/u/.local/share/Kestro/daemon.log";
    a.dataDirectory = "/home/u/.local/share/Kestro";
    a.catalog = std::make_shared<const AgentCatalog>(catalog);
    return s;
  }

  std::shared_ptr<SettingsWindowModel> openLoaded(std::optional<SettingsPane> pane = {}) {
    auto window = SettingsWindowModel::open(services(), pane);
    // taskInstalled() is an optional, so this waits until the unit's state is known, and a known
    // "not installed" is enough. A test whose probe never ends must open the window itself.
    EXPECT_TRUE(loop.runUntil([&] { return window->state().loaded && window->taskInstalled(); }));
    // Whatever opening reported is dropped, so `shown` starts with the effects of the test's own
    // commands.
    shown.clear();
    return window;
  }

  // The admin requests other than the window's own reads.
  std::vector<AdminRequest> actions() const {
    std::vector<AdminRequest> out;
    for (const auto &call : daemon.calls()) {
      const auto name = call.request.caseName();
      // The window reads on its own schedule, so leaving the reads out is what allows exact
      // comparisons of the rest.
      if (name != "settings" && name != "phones" && name != "status") {
        out.push_back(call.request);
      }
    }
    return out;
  }

  static AdminRequest update(SettingsUpdate fields) {
    return AdminRequest(AdminRequest::UpdateSettings{std::move(fields)});
  }

  // Needs an open window. A failed ASSERT leaves only this helper, so the calling test goes on
  // after it.
  void settle() {
    ASSERT_TRUE(loop.runUntil([&] { return !window()->busy(); }));
  }
  static std::shared_ptr<SettingsWindowModel> window() { return SettingsWindowModel::current(); }

  // Finds rows of the pane shown at the moment, and nullptr otherwise. The callers use the result
  // unchecked, so they must have the right pane open.
  const SettingsRow *row(std::string_view title) const {
    for (const auto &item : window()->layout().items) {
      if (item.kind == PageItem::Kind::row && item.row.title == title) {
        return &item.row;
      }
    }
    return nullptr;
  }

  // What the desktop opener was given, in any order (each runs on the shared pool), once `count`
  // reached it.
  std::multiset<std::string> openedOnce(std::size_t count) {
    // Waits for at least `count` openings rather than exactly that many: one too many that has
    // arrived by then ends up in the result and fails the comparison.
    EXPECT_TRUE(loop.runUntil([&] {
      std::lock_guard guard(openedMutex);
      return opened.size() >= count;
    }));
    // Locked again for the copy, since the guard in the condition was released when it returned.
    std::lock_guard guard(openedMutex);
    return {opened.begin(), opened.end()};
  }

  // Guards `opened`, which pool threads append to while the test reads it.
  std::mutex openedMutex;
  std::vector<std::string> opened;
  bool opens = true;
  testing::VirtualTimeLoop loop;
  testing::FakeAdminDaemon daemon;
  HostSettings settings;
  HostStatus status;
  std::vector<PhoneInfo> phones;
  AgentCatalog catalog{{}, {}};
  // Holds back the answers to redetectAgents and unpair; other requests are answered as usual.
  bool hold = false;
  bool oldDaemon = false;
  bool confirmAnswer = true;
  bool clipboardWorks = true;
  bool autostart = false;
  bool autostartFails = false;
  std::optional<std::string> picked;
  std::optional<std::string> updateTerminalFailure;
  std::vector<std::string> shown;
  std::vector<std::string> questions;
  // The unit counts as installed unless a test says otherwise, and then command 212 is a removal,
  // which asks first.
  std::function<Awaitable<bool>()> taskInstalled = []() -> Awaitable<bool> { co_return true; };
  std::function<Awaitable<void>(bool)> logonUnit;
  std::function<Awaitable<std::optional<LinuxRelease>>(std::string)> latestRelease;
  Environment actionEnvironment;
};

TEST_F(SettingsCommandsTest, ThePollIntervalSendsOnlyAChangedChoice) {
  auto window = openLoaded(SettingsPane::connector("codex"));
  // The second argument is the index in the list of intervals: 3 stands for 5 s and 4 for 10 s.
  window->command(222, 3); // 5 s, the current one
  window->command(222);    // no selection
  window->command(222, 99);
  window->command(222, -1);
  // The current choice, a missing one and indices off either end of the list are dropped without a
  // request.
  EXPECT_TRUE(actions().empty());
  window->command(222, 4);
  settle();
  SettingsUpdate ten;
  ten.pollIntervalSeconds = 10;
  EXPECT_EQ(actions(), std::vector<AdminRequest>{update(ten)});

  // Where no interval control is placed the selection means nothing.
  window->select(SettingsPane::general());
  window->command(222, 0);
  // Still the one request from before.
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(SettingsCommandsTest, RequestsOfTheSettingsButtons) {
  auto window = openLoaded(SettingsPane::connector("codex"));
  // The commands are settled one by one, so the requests below stand in the order of the commands.
  window->command(220); // the shown connector off
  settle();
  window->command(223); // hooks, not installed: install
  settle();
  // 262 switches developer mode off, and 211 sets the projects folder back.
  window->command(262);
  settle();
  window->command(211);
  settle();
  SettingsUpdate hooks;
  hooks.claudeHooksInstalled = true;
  SettingsUpdate developerOff;
  developerOff.developerMode = false;
  SettingsUpdate reset;
  // The reset is an ordinary update that carries the default folder the daemon reported, not an
  // empty value.
  reset.projectsRoot = "/home/u/KestroProjects";
  EXPECT_EQ(actions(),
            (std::vector<AdminRequest>{AdminRequest(AdminRequest::SetConnector{"codex", false}),
                                       update(hooks), update(developerOff), update(reset)}));
  // Of the four requests only the hooks are confirmed with a balloon.
  EXPECT_EQ(shown, std::vector<std::string>{"balloon 已安装 Claude hooks"});

  // The connector's commands need its pane.
  window->select(SettingsPane::general());
  window->command(220);
  window->command(224);
  EXPECT_EQ(actions().size(), 4u);
  window->select(SettingsPane::connector("codex"));
  // 224 opens a terminal through the desktop and sends nothing to the daemon.
  window->command(224);
  EXPECT_EQ(shown.back(), "terminal codex");
}

TEST_F(SettingsCommandsTest, FoldersAreChosenWithTheirTitlesAndStarts) {
  auto window = openLoaded();
  // `picked` is still empty: the picker is shown but no request follows, which is why there are
  // three pickers and two requests below.
  window->command(210); // cancelled
  picked = "/data/projects";
  window->command(210);
  settle();
  picked = "/data/codex";
  window->command(221);
  settle();
  SettingsUpdate projects;
  projects.projectsRoot = "/data/projects";
  SettingsUpdate codexHome;
  codexHome.codexHome = "/data/codex";
  EXPECT_EQ(actions(), (std::vector<AdminRequest>{update(projects), update(codexHome)}));
  // The pickers start in the folder that is set at present, the projects folder or the Codex one.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "picker 选择在手机上新建项目时的存放目录 at /home/u/Projects",
                       "picker 选择在手机上新建项目时的存放目录 at /home/u/Projects",
                       "picker 选择 Codex 的数据目录（通常是 ~/.codex） at /home/u/.codex"}));
}

TEST_F(SettingsCommandsTest, AgentWebSitesOpenOnlyOverHttpsAndInstallCommandsAreCopied) {
  auto window = openLoaded(SettingsPane::agents());
  window->command(1000); // https
  window->command(1001); // plain http
  window->command(1002); // no web site
  window->command(1003); // past the catalogue
  // The plain http site and the entry without a site open nothing, and index 3 is past the three
  // entries.
  EXPECT_EQ(openedOnce(1), std::multiset<std::string>{"https://codex.example/"});
  EXPECT_TRUE(shown.empty());

  shown.clear();
  // Entry 1 has no install command and index 3 does not exist, so nothing is even copied.
  window->command(2001); // no install command
  window->command(2003);
  EXPECT_TRUE(shown.empty());
  clipboardWorks = false;
  window->command(2000);
  // The attempt is recorded by the fake clipboard. The dialog that says "copied" must not follow
  // it.
  EXPECT_EQ(shown, std::vector<std::string>{"copy npm i -g codex"}) << "a failed copy says nothing";
  clipboardWorks = true;
  shown.clear();
  window->command(2002);
  EXPECT_EQ(shown,
            (std::vector<std::string>{
                "copy pipx install dsh",
                "info 安装 DeepSeek Harness: 已复制：\n\npipx install dsh\n\n打开终端粘贴运行。"
                "装好后回到这里点「重新检测」。"}));
  EXPECT_TRUE(actions().empty());
}

TEST_F(SettingsCommandsTest, PagesAndFilesOpenWithTheDesktop) {
  auto window = openLoaded(SettingsPane::about());
  // Eight commands: six hand something to the desktop, while 241 starts the update and 201 the
  // pairing, which go to `shown`.
  for (int id : {242, 243, 244, 245, 246, 253, 241, 201}) {
    window->command(id);
  }
  const std::string site = SettingsPanes::sitePage("");
  // The site's address may or may not end in a slash; without it the pages below are joined with
  // exactly one.
  const std::string base = site.back() == '/' ? site.substr(0, site.size() - 1) : site;
  EXPECT_EQ(shown, (std::vector<std::string>{"update terminal", "pairing"}));
  EXPECT_EQ(openedOnce(6), (std::multiset<std::string>{
                               "/home/u/.local/share/Kestro/daemon.log",
                               "/home/u/.local/share/Kestro", site, base + "/docs/install-linux",
                               base + "/docs/security", base + "/docs/connect-agent.html"}));

  // Nothing on this computer opens the file or the page: the window says so.
  opens = false;
  shown.clear();
  window->command(242);
  window->command(244);
  ASSERT_TRUE(loop.runUntil([&] { return shown.size() == 2; }));
  // The two openings run on the pool and may report in either order, hence the multiset. A web
  // page gets the extra advice to copy its address, a file does not.
  EXPECT_EQ(
      std::multiset<std::string>(shown.begin(), shown.end()),
      (std::multiset<std::string>{
          "warning 没能打开 /home/u/.local/share/Kestro/daemon.log：这台电脑上没有能打开它的程序。",
          "warning 没能打开 " + site +
              "：这台电脑上没有能打开网页的程序。把这个地址复制到浏览器里打开就行。"}));
  // 250 only changes the pane and 251 only the list shown; neither asks the daemon, and an unknown
  // id is ignored.
  window->command(250);
  EXPECT_EQ(window->state().pane, SettingsPane::agents());
  window->command(251);
  EXPECT_TRUE(window->commands().showAllAcp());
  window->command(9999);
  EXPECT_TRUE(actions().empty());
}

TEST_F(SettingsCommandsTest, RemovingAPhoneOrThePairingSwitchesToGeneralAtOnce) {
  status.paired = true;
  PhoneInfo pixel;
  pixel.id = "p1";
  pixel.name = "Pixel";
  PhoneInfo other;
  other.id = "p2";
  other.name = "iPhone";
  phones = {pixel, other};
  auto window = openLoaded(SettingsPane::phone("p1"));

  // Both commands ask first. Declined, they leave the pane and the daemon as they were.
  confirmAnswer = false;
  window->command(230);
  window->command(231);
  EXPECT_EQ(window->state().pane, SettingsPane::phone("p1"));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(shown, (std::vector<std::string>{"confirm 移除手机", "confirm 解散配对"}));
  // The question names the phone of the pane, which is how the user sees which one is meant.
  EXPECT_EQ(questions[0],
            "移除「Pixel」？这台手机和同步了它的手表会立刻断开，要再用得重新扫码配对。"
            "其他手机和电脑不受影响。");

  confirmAnswer = true;
  shown.clear();
  window->command(230);
  // Looked at before settle(): the pane of the phone is left without waiting for the daemon.
  EXPECT_EQ(window->state().pane, SettingsPane::general());
  settle();
  EXPECT_EQ(actions(), std::vector<AdminRequest>{AdminRequest(AdminRequest::RemovePhone{"p1"})});
  EXPECT_EQ(shown, (std::vector<std::string>{"confirm 移除手机", "balloon 已移除「Pixel」"}));

  // An unknown phone, or another pane, asks nothing.
  shown.clear();
  window->select(SettingsPane::phone("gone"));
  window->command(230);
  EXPECT_TRUE(shown.empty());

  window->select(SettingsPane::phone("p2"));
  // With the answer held back, the pane and the busy state can be seen while the request is open.
  hold = true;
  window->command(231);
  EXPECT_EQ(window->state().pane, SettingsPane::general()) << "before the daemon answers";
  EXPECT_TRUE(window->busy());
  // Lets the request reach the daemon, so that it is the last call when it is answered below.
  runReady(loop.context);
  ASSERT_EQ(actions().back(), AdminRequest(AdminRequest::Unpair{}));
  daemon.answer(daemon.calls().size() - 1, AdminResponse::success());
  settle();
  EXPECT_EQ(shown.back(), "balloon 已解散配对");
}

TEST_F(SettingsCommandsTest, FiveQuickTapsTurnDeveloperModeOnOnce) {
  auto window = openLoaded(SettingsPane::about());
  // The version can be tapped only where the layout placed it, so the point is taken from there
  // instead of being fixed.
  ASSERT_TRUE(window->layout().versionRect);
  const int x = window->layout().versionRect->left + 20;
  const int y = window->layout().versionRect->top + 10;
  // The time passes before the tap, so `after` is the distance from the previous one.
  auto tap = [&](Duration after) {
    loop.clock->advance(after);
    window->click(x, y);
  };
  // Four quick taps, a pause that starts again, then five within 1.5 s of each other.
  for (int i = 0; i < 4; ++i) {
    tap(1s);
  }
  // Taps at 1, 2, 3 and 4 s, then one at 6 s: the gap of 2 s is too long, so this counts as the
  // first again. The next four, at 7.4, 8.8, 10.2 and 11.6 s, make five. They span 5.6 s in all,
  // so the limit applies between neighbours and not to the whole run.
  tap(2s);
  for (int i = 0; i < 4; ++i) {
    tap(1400ms);
  }
  settle();
  SettingsUpdate on;
  on.developerMode = true;
  EXPECT_EQ(actions(), std::vector<AdminRequest>{update(on)});
  EXPECT_EQ(shown, std::vector<std::string>{"balloon 已打开开发者选项（在「通用」页）"});
  // The window has to know that the mode is on before the taps below mean anything.
  ASSERT_TRUE(loop.runUntil([&] { return window->state().settings->developerMode; }));

  // Ten quick taps would be enough for two more switches.
  for (int i = 0; i < 10; ++i) {
    tap(100ms);
  }
  runReady(loop.context);
  EXPECT_EQ(actions().size(), 1u) << "already on";
}

TEST_F(SettingsCommandsTest, AnOldDaemonCannotTurnDeveloperModeOn) {
  oldDaemon = true;
  auto window = openLoaded(SettingsPane::about());
  for (int i = 0; i < 5; ++i) {
    // The clock stands still here, so the five taps fall on the same instant and count as quick.
    window->commands().versionTapped();
  }
  settle();
  // The request succeeded, but the settings in the answer still have the mode off, so a warning
  // appears in place of the balloon.
  EXPECT_EQ(shown, std::vector<std::string>{
                       "warning 后台版本太旧，重新运行 kestro up 换成新版本后才能打开开发者选项"});
}

TEST_F(SettingsCommandsTest, AnAutomaticRedetectionWithinTenSecondsDoesNothing) {
  // Starts without a connector, so the manual detection further down has a new one to name.
  status.connectors = {};
  auto window = openLoaded(SettingsPane::agents());
  // Coming to the front starts a detection by itself, and the first one is not held back.
  window->activated();
  ASSERT_TRUE(loop.runUntil([&] { return !window->commands().redetecting(); }));
  EXPECT_EQ(daemon.count("redetectAgents"), 1u);

  // 9 s after the start of the first one is too early.
  loop.clock->advance(9s);
  window->activated();
  runReady(loop.context);
  EXPECT_EQ(daemon.count("redetectAgents"), 1u);

  // A manual one is not throttled, and names the agents it found.
  status.connectors = {codex()};
  window->command(252);
  ASSERT_TRUE(loop.runUntil([&] { return !window->commands().redetecting(); }));
  EXPECT_EQ(daemon.count("redetectAgents"), 2u);
  EXPECT_EQ(shown, std::vector<std::string>{"balloon 发现了新的 Agent：Codex"});
  // The connectors come from the answer to the detection itself.
  EXPECT_EQ(window->state().status->connectors.size(), 1u);

  // Exactly ten seconds are enough; only less than that is held back.
  loop.clock->advance(10s);
  window->activated();
  runReady(loop.context);
  EXPECT_EQ(daemon.count("redetectAgents"), 3u) << "ten seconds after the last start";

  // A failure is shown for a manual re-detection only.
  daemon.reply = [reply = daemon.reply](const AdminRequest &request) {
    return request.caseName() == "redetectAgents" ? std::optional(AdminResponse::failure("找不到"))
                                                  : reply(request);
  };
  // Without another ten seconds the automatic detection would not run at all, and its silence
  // would prove nothing.
  loop.clock->advance(10s);
  shown.clear();
  window->activated();
  ASSERT_TRUE(loop.runUntil([&] { return !window->commands().redetecting(); }));
  window->command(252);
  ASSERT_TRUE(loop.runUntil([&] { return !window->commands().redetecting(); }));
  // Two detections failed and one warning was shown, the one of command 252.
  EXPECT_EQ(shown, std::vector<std::string>{"warning 找不到"});
}

TEST_F(SettingsCommandsTest, SwitchingTheRelay) {
  status.paired = true;
  // The computer is on the test relay, so command 260 leads to the default one.
  status.relayURL = std::string(RelayEndpoint::testURLString);
  auto window = openLoaded();
  confirmAnswer = false;
  // On a paired computer the switch asks first, and declining sends nothing.
  window->command(260);
  EXPECT_TRUE(actions().empty());
  confirmAnswer = true;
  window->command(260);
  settle();
  const std::string production(RelayEndpoint::defaultURLString);
  EXPECT_EQ(actions(),
            std::vector<AdminRequest>{AdminRequest(AdminRequest::SetRelay{production, true})});
  const auto host = production.substr(production.find("://") + 3);
  EXPECT_EQ(shown.back(), "balloon 已切换到 " + host.substr(0, host.find('/')) +
                              "。点「配对手机…」在新环境重新配对。");

  status.relayLocked = true;
  // The lock is the daemon's state, so the window has to read it before it can refuse the command.
  window->refreshStatus();
  ASSERT_TRUE(loop.runUntil([&] { return window->state().status->relayLocked; }));
  window->command(261);
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(SettingsCommandsTest, TrayAutostartSwitchesAtOnce) {
  auto window = openLoaded();
  // This works on the desktop alone, without a request to the daemon, so there is nothing to
  // settle before looking.
  window->command(213);
  EXPECT_TRUE(autostart);
  EXPECT_TRUE(window->trayAutostart());
  EXPECT_TRUE(row("登录时显示托盘图标")->controls[0].checked);
  window->command(213);
  EXPECT_FALSE(window->trayAutostart());
  // The error thrown by the service is caught and shown, and the box stays off because nothing
  // changed.
  autostartFails = true;
  window->command(213);
  EXPECT_FALSE(window->trayAutostart());
  EXPECT_EQ(shown, std::vector<std::string>{"warning 写不进 autostart"});
}

TEST_F(SettingsCommandsTest, TheUpdateCheckGivesUpAfterThirtySeconds) {
  latestRelease = [clock = loop.clock](std::string) -> Awaitable<std::optional<LinuxRelease>> {
    // An hour of virtual time, far longer than the limit, so it is the limit that ends the check.
    co_await clock->sleepFor(1h);
    co_return std::nullopt;
  };
  auto window = openLoaded(SettingsPane::about());
  window->command(240);
  EXPECT_EQ(window->commands().updateCheck(), Check::checking());
  EXPECT_EQ(row("检查更新")->value, "正在检查…");
  EXPECT_FALSE(row("检查更新")->controls[0].enabled);
  // Lets the check reach its timers before the clock moves; the 29 s are counted from there.
  runReady(loop.context);
  loop.clock->advance(29s);
  runReady(loop.context);
  EXPECT_EQ(window->commands().updateCheck(), Check::checking());
  // Completes 30 s, the point at which the check gives up.
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return window->commands().updateCheck() != Check::checking(); }));
  EXPECT_EQ(window->commands().updateCheck(), Check::failed("没有回应"));
  EXPECT_EQ(row("检查更新")->value, "检查失败：没有回应");
}

// A logon unit switch that waits for its gate, then records what it switched to or fails.
Awaitable<void> gatedSwitch(OneShot<bool> gate, std::shared_ptr<std::vector<bool>> switched,
                            bool install) {
  // The parameters are taken by value and so live in the coroutine: the switch can go on after the
  // lambda that started it has been replaced or destroyed.
  const bool works = co_await gate.value();
  if (!works) {
    // Thrown only after the gate, so the failure comes when the window is already closed.
    throw ServiceError("systemctl --user enable kestro.service 失败");
  }
  switched->push_back(install);
}

// Closing the window while the logon unit is being switched does not cut the switch off half-way
// (a unit written but never enabled): it runs to its end, and a failure is still told.
TEST_F(SettingsCommandsTest, ALogonUnitSwitchRunsToItsEndWhenTheWindowClosesMeanwhile) {
  // Not installed, so 212 installs and does so without a question.
  taskInstalled = []() -> Awaitable<bool> { co_return false; };
  for (bool works : {true, false}) {
    SCOPED_TRACE(works ? "switched" : "failed");
    OneShot<bool> gate;
    auto switched = std::make_shared<std::vector<bool>>();
    // Set before openLoaded, which copies it into the window's services. Gate and record are new
    // in both rounds.
    logonUnit = [gate, switched](bool install) { return gatedSwitch(gate, switched, install); };
    auto window = openLoaded();
    window->command(212);
    ASSERT_TRUE(window->busy());
    // The switch is now waiting at its gate: begun but not done.
    window->closed();
    runReady(loop.context);
    // Counted after the closing has settled, so a read caused by the end of the switch would show
    // as a difference.
    const std::size_t reads = daemon.calls().size();
    gate.resume(works);
    runReady(loop.context);
    if (works) {
      // The switch got past its gate and recorded an install, with no window left to run it.
      EXPECT_EQ(*switched, std::vector<bool>{true});
      EXPECT_TRUE(shown.empty());
    } else {
      EXPECT_EQ(shown, std::vector<std::string>{"warning systemctl --user enable kestro.service 失败"});
    }
    EXPECT_EQ(daemon.calls().size(), reads) << "a closed window reads nothing more";
    shown.clear();
  }
}

// The logon unit through the installer, with systemctl scripted.
class SettingsLogonUnitTest : public SettingsCommandsTest {
protected:
  void SetUp() override {
    SettingsCommandsTest::SetUp();
    ServiceInstaller installer(
        home.paths(), home.environment, tools.runner(),
        [](const std::string &, const std::vector<std::string> &, const Environment &) {});
    // The installer is copied into the lambda, since the local one ends with SetUp.
    taskInstalled = [installer]() { return installer.taskInstalled(); };
    logonUnit =
        SettingsActionServices::logonUnitSwitch(installer, tools.runner(), "/opt/kestro/kestrow");
  }

  // A home of its own, so the unit is written into a temporary directory. `environment` is built
  // from `dir` and has to be declared after it.
  struct Home {
    testing::TempDir dir{"kestro-settings-logon"};
    Environment environment{{"HOME", dir.path().string()},
                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                            {"XDG_DATA_HOME", (dir / "data").string()}};
    HostPaths paths() const { return HostPaths(environment, dir.path(), "1000"); }
    std::filesystem::path unit() const { return dir / "config/systemd/user/kestro.service"; }
  } home;
  bool enabled = false;
  // When set, it is the answer to `disable`, and `enabled` stays as it was, as after a refused
  // removal.
  std::optional<ProcessResult> disableResult;
  // The fake remembers whether the unit is enabled, so a later is-enabled agrees with the enable
  // or disable before it.
  testing::FakeToolRunner tools{[this](const testing::ToolCall &call) {
    const auto line = call.line();
    if (line == "systemctl --user is-enabled --quiet kestro.service") {
      // is-enabled answers through its exit code: 0 for enabled, 1 for not.
      return std::optional(ProcessResult{enabled ? 0 : 1, ""});
    }
    if (line == "systemctl --user enable kestro.service") {
      enabled = true;
    }
    if (line == "systemctl --user disable kestro.service") {
      if (disableResult) {
        return disableResult;
      }
      enabled = false;
    }
    // Other calls of the installer succeed without output.
    return std::optional(ProcessResult{0, ""});
  }};
};

TEST_F(SettingsLogonUnitTest, TheBoxInstallsAndRemovesTheUnitAndShowsAFailedRemoval) {
  auto window = openLoaded();
  EXPECT_EQ(window->taskInstalled(), false);
  EXPECT_EQ(row("登录时启动后台")->detail, std::string(PlatformTexts::logonTaskMissingDetail));

  // Installing asks nothing: `shown` is still empty afterwards.
  window->command(212);
  EXPECT_TRUE(window->busy());
  // Waits for the state as well, because the window reads it again after the switch and the old
  // value could still be there.
  ASSERT_TRUE(loop.runUntil([&] { return !window->busy() && window->taskInstalled() == true; }));
  EXPECT_TRUE(shown.empty());
  EXPECT_NE(testing::readFile(home.unit()).find("/opt/kestro/kestrow daemon"), std::string::npos);
  EXPECT_EQ(row("登录时启动后台")->detail, std::string(PlatformTexts::logonTaskOnDetail));

  // Off asks first; declined changes nothing.
  confirmAnswer = false;
  // A declined removal must not run a single tool, so the calls are counted and not only the unit
  // looked at.
  const auto before = tools.calls().size();
  window->command(212);
  EXPECT_EQ(shown, std::vector<std::string>{"confirm 登录时启动后台"});
  EXPECT_EQ(questions.back(), std::string(PlatformTexts::logonTaskRemoveQuestion));
  EXPECT_EQ(tools.calls().size(), before);

  // A removal that fails is shown, and the box stays checked.
  confirmAnswer = true;
  shown.clear();
  disableResult = ProcessResult{1, "Failed to disable unit: Access denied\n"};
  window->command(212);
  ASSERT_TRUE(loop.runUntil([&] { return !window->busy(); }));
  ASSERT_TRUE(loop.runUntil([&] { return shown.size() == 2; }));
  // The warning carries the command, its exit code and its output without the trailing line break.
  EXPECT_EQ(shown[1], "warning systemctl --user disable kestro.service 失败（退出码 1）：Failed to "
                      "disable unit: Access denied");
  runReady(loop.context);
  EXPECT_EQ(window->taskInstalled(), true);
  // A refused `disable` stops the removal before the unit's file is deleted, so file and box still
  // agree.
  EXPECT_TRUE(std::filesystem::exists(home.unit()));

  // The same command works once systemctl no longer refuses.
  disableResult.reset();
  shown.clear();
  window->command(212);
  ASSERT_TRUE(loop.runUntil([&] { return !window->busy() && window->taskInstalled() == false; }));
  EXPECT_EQ(shown, std::vector<std::string>{"confirm 登录时启动后台"});
  EXPECT_FALSE(std::filesystem::exists(home.unit()));
}

TEST_F(SettingsLogonUnitTest, WhileTheUnitIsUnknownTheBoxIsOffAndAsksToRemove) {
  taskInstalled = []() -> Awaitable<bool> {
    // Nobody resumes this, so the state of the unit stays unknown for the whole test.
    OneShot<bool> never;
    co_return co_await never.value();
  };
  // Opened directly, since openLoaded would wait for a state that never comes.
  auto window = SettingsWindowModel::open(services(), std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->state().loaded; }));
  const SettingsControl &box = row("登录时启动后台")->controls.at(0);
  // Until the state is known the box is drawn as checked but cannot be used, and the command
  // itself is treated as a removal, the case that asks first.
  EXPECT_TRUE(box.checked);
  EXPECT_FALSE(box.enabled);
  confirmAnswer = false;
  window->command(212);
  EXPECT_EQ(shown, std::vector<std::string>{"confirm 登录时启动后台"});
}

// Tool runs that have ended, counted with those started.
struct RunCount {
  // While this is ahead of `ended`, a tool is still running.
  int started = 0;
  int ended = 0;
};

// Runs the tool through `run` and counts both ends. The parameters are values, so they last while
// the coroutine waits; a run that throws leaves `ended` behind.
Awaitable<ProcessResult> countedRun(std::shared_ptr<RunCount> count, ToolRunner run,
                                    std::string executable, std::vector<std::string> arguments) {
  ++count->started;
  ProcessResult result = co_await run(std::move(executable), std::move(arguments));
  ++count->ended;
  co_return result;
}

// This machine's systemctl has no user manager: the box starts unchecked and an install shows
// the installer's error.
TEST_F(SettingsCommandsTest, WithoutAUserManagerTheInstallShowsTheInstallersError) {
  // Asks the real systemctl first. Where a user manager answers, the install below could succeed
  // and would change that manager, so the test is skipped.
  auto probe = testing::runCoroutine([] {
    return ProcessResult::run("systemctl", {"--user", "show-environment"},
                              ProcessResult::defaultTimeLimit, Clock::system());
  });
  if (probe.status == 0) {
    GTEST_SKIP() << "a systemd user manager answers here";
  }
  testing::TempDir dir{"kestro-settings-offline"};
  Environment environment{{"HOME", dir.path().string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()}};
  auto count = std::make_shared<RunCount>();
  // The real runner on the system clock: these processes take real time, whatever the virtual
  // clock of the loop says.
  const ToolRunner run = [count, real = systemToolRunner(Clock::system())](
                             std::string executable, std::vector<std::string> arguments) {
    return countedRun(count, real, std::move(executable), std::move(arguments));
  };
  const ServiceInstaller installer(HostPaths(environment, dir.path(), "1000"), environment, run);
  taskInstalled = [installer]() { return installer.taskInstalled(); };
  logonUnit = SettingsActionServices::logonUnitSwitch(installer, run, "/opt/kestro/kestrow");
  auto window = openLoaded();
  EXPECT_EQ(window->taskInstalled(), false);
  // The state is known, so the box can be used although no manager answers.
  EXPECT_TRUE(row("登录时启动后台")->controls.at(0).enabled);
  window->command(212);
  ASSERT_TRUE(loop.runUntil([&] { return !window->busy() && !shown.empty(); }));
  ASSERT_EQ(shown.size(), 1u);
  // rfind with position 0 finds the text only at the very start, so this tests the prefix.
  EXPECT_EQ(shown[0].rfind("warning ", 0), 0u);
  // The rest of the message depends on the machine, so only the name of the tool is required.
  EXPECT_NE(shown[0].find("systemctl"), std::string::npos) << shown[0];
  // The page reads the unit's state again afterwards: still not installed.
  runReady(loop.context);
  // No process may still be running when the temporary directory goes away; the handlers run next
  // bring the last result to the window.
  ASSERT_TRUE(loop.runUntil([&] { return count->started == count->ended; }));
  runReady(loop.context);
  EXPECT_EQ(window->taskInstalled(), false);
}

// The update check on the live services against a loopback release server.
TEST_F(SettingsCommandsTest, TheUpdateCheckReadsTheLinuxEntryOfTheReleaseServer) {
  testing::StaticHTTPServer server;
  testing::TempDir dir{"kestro-settings-update"};
  Environment environment{{"HOME", dir.path().string()},
                          {"XDG_DATA_HOME", dir.path().string()},
                          {"KESTRO_DOWNLOAD_BASE", server.baseURL()},
                          {"KESTRO_ALLOW_INSECURE_DOWNLOAD", "1"}};
  const HostPaths paths(environment, dir.path(), "1000");
  // The real services, with only the download base pointing at the loopback server.
  auto live = SettingsActionServices::live(paths, environment, Clock::system());
  // Taken over before the window opens, for the last part of the test, where the check goes
  // through the window.
  latestRelease = live.latestRelease;
  actionEnvironment = environment;
  auto window = openLoaded(SettingsPane::about());
  // One answer of the release server and what the check must make of it.
  struct Case {
    const char *name;
    std::optional<std::string> manifest; // absent: 404
    // Replaces the download base for this case alone.
    std::optional<std::string> base;
    std::optional<Check> expected; // absent: failed with the error's text
    // The version that must be written down, also when it is the installed one. Absent: nothing is
    // recorded.
    std::optional<std::string> recorded;
  } cases[] = {
      {"newer",
       R"({"linux": {"available": true, "version": "1.0.7"}})",
       {},
       Check::available("1.0.7"),
       "1.0.7"},
      {"same",
       R"({"linux": {"available": true, "version": "1.0.5"}})",
       {},
       Check::latest(),
       "1.0.5"},
      {"not available",
       R"({"linux": {"available": false, "version": "1.0.7"}})",
       {},
       Check::failed("Linux 版还没有发布"),
       {}},
      {"windows only",
       R"({"windows": {"available": true, "version": "9.0.0"}})",
       {},
       Check::failed("Linux 版还没有发布"),
       {}},
      {"not found", std::nullopt, {}, std::nullopt, {}},
      {"insecure base", "{}", "http://mirror.example", std::nullopt, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous answer under the same path. Without a manifest the body is empty and
    // the status is 404.
    server.put("/release.json", c.manifest.value_or(""), c.manifest ? 200 : 404);
    shown.clear();
    // A copy for each case, so a changed base does not carry over to the next one.
    SettingsActionServices check = live;
    if (c.base) {
      check.environment["KESTRO_DOWNLOAD_BASE"] = *c.base;
    }
    check.version = "1.0.5";
    // Does the real recording and notes it as well, so both the call and the file can be checked.
    check.recordLatest = [&](const std::string &version) {
      live.recordLatest(version);
      shown.push_back("record " + version);
    };
    std::optional<Check> result;
    // The coroutine uses its captures through this closure, so the closure is kept in a variable
    // until the check has ended.
    auto look = [&]() -> Awaitable<void> {
      result = co_await SettingsCommands::lookForUpdate(check);
    };
    auto outcome = loop.start(look());
    ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    ASSERT_TRUE(result);
    if (c.expected) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result->kind, Check::Kind::failed);
      EXPECT_FALSE(result->text.empty());
      // The time-out has a text of its own; getting it here would mean that the check hung instead
      // of failing on the answer.
      EXPECT_NE(result->text, "没有回应");
    }
    if (c.recorded) {
      EXPECT_EQ(shown, std::vector<std::string>{"record " + *c.recorded});
      // The version must also have reached the file, not just the callback.
      EXPECT_NE(testing::readFile(paths.updateCheckURL()).find(*c.recorded), std::string::npos);
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }

  // Through the window: the about page offers the new version, and its button the update.
  server.put("/release.json", R"({"linux": {"available": true, "version": "1.0.8"}})");
  shown.clear();
  window->command(240);
  ASSERT_TRUE(loop.runUntil([&] { return window->commands().updateCheck() != Check::checking(); }));
  EXPECT_EQ(window->commands().updateCheck(), Check::available("1.0.8"));
  EXPECT_EQ(row("检查更新")->value, "有新版本 1.0.8");
  EXPECT_EQ(row("检查更新")->controls.at(0).caption, "更新到 1.0.8…");
  window->command(241);
  // Compared with the last entry only, since the check before it has recorded the version in
  // `shown` too.
  EXPECT_EQ(shown.back(), "update terminal");

  // No terminal to run the update in: the window says so instead of doing nothing.
  updateTerminalFailure = "打不开终端：找不到终端程序";
  shown.clear();
  window->command(241);
  EXPECT_EQ(shown, (std::vector<std::string>{"update terminal", "warning 打不开终端：找不到终端程序"}));
}

} // namespace
} // namespace kestro
