#include <gtest/gtest.h>

#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/desktop/settings/SettingsWindowModel.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

class SettingsWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
      auto response = AdminResponse::success();
      if (request.caseName() == "settings") {
        if (holdSettings) {
          return std::nullopt;
        }
        response.settings = HostSettings();
        response.status = status;
      } else if (request.caseName() == "phones") {
        response.phones = phones;
      } else if (request.caseName() == "status") {
        if (holdStatus) {
          return std::nullopt;
        }
        response.status = status;
      }
      return response;
    };
  }

  void TearDown() override {
    if (auto window = SettingsWindowModel::current()) {
      window->closed();
    }
    runReady(loop.context);
  }

  SettingsWindowServices services() {
    SettingsWindowServices s;
    s.executor = loop.context.get_executor();
    s.clock = loop.clock;
    s.send = daemon.sender();
    s.measure = std::make_shared<testing::FakeTextMeasurer>();
    s.builders.general = [this](const HostStatus &) { return page; };
    s.builders.agents = [this](const HostStatus &) { return page; };
    s.daemonLockHeld = [this] { return lockHeld; };
    s.taskInstalled = []() -> Awaitable<bool> { co_return true; };
    s.controllerDaemonRunning = [this] { return lockHeld; };
    s.startingDaemon = [] { return false; };
    s.ensureDaemon = [this] { ++daemonStarts; };
    s.syncControls = [this](const std::vector<std::pair<SettingsControl, PageRect>> &placed,
                            int scroll) {
      ++syncs;
      lastPlaced = placed;
      lastScroll = scroll;
    };
    s.clearControls = [this] { ++clears; };
    s.bringForward = [this] { ++forwards; };
    s.versionTapped = [this] { ++versionTaps; };
    s.showError = [this](const std::string &text) { shown.push_back("error " + text); };
    s.notify = [this](const std::string &text) { shown.push_back("balloon " + text); };
    s.refreshTray = [this] { shown.push_back("tray refresh"); };
    s.trayAutostart = [] { return true; };
    s.redetectAutomatically = [this] { ++redetects; };
    return s;
  }

  std::shared_ptr<SettingsWindowModel> openLoaded(std::optional<SettingsPane> pane = {}) {
    auto window = SettingsWindowModel::open(services(), pane);
    EXPECT_TRUE(loop.runUntil([&] { return window->state().loaded && window->taskInstalled(); }));
    return window;
  }

  void pass(Duration span) {
    loop.clock->advance(span);
    runReady(loop.context);
  }

  // A page of `rows` plain rows (46 pixels each) with one button on the first.
  void pageOf(int rows) {
    SettingsSection section;
    for (int i = 0; i < rows; ++i) {
      SettingsRow row;
      row.title = "row " + std::to_string(i);
      section.rows.push_back(row);
    }
    section.rows[0].controls = {SettingsControl::button(240, "检查")};
    page = {section};
  }

  testing::VirtualTimeLoop loop;
  testing::FakeAdminDaemon daemon;
  HostStatus status;
  std::vector<PhoneInfo> phones;
  std::vector<SettingsSection> page;
  bool lockHeld = true;
  bool holdStatus = false;
  bool holdSettings = false;
  int daemonStarts = 0;
  int syncs = 0;
  int clears = 0;
  int forwards = 0;
  int versionTaps = 0;
  int lastScroll = -1;
  std::vector<std::string> shown;
  int redetects = 0;
  std::vector<std::pair<SettingsControl, PageRect>> lastPlaced;
};

TEST_F(SettingsWindowTest, OpeningAgainSelectsTheGivenPaneOnly) {
  pageOf(3);
  auto window = openLoaded();
  EXPECT_EQ(window->state().pane, SettingsPane::general());
  EXPECT_EQ(daemon.count("settings"), 1u);
  EXPECT_EQ(daemon.count("phones"), 1u);
  EXPECT_TRUE(window->state().settings.has_value());

  auto again = SettingsWindowModel::open(services(), SettingsPane::agents());
  EXPECT_EQ(again, window);
  EXPECT_EQ(window->state().pane, SettingsPane::agents());
  EXPECT_EQ(forwards, 1);
  SettingsWindowModel::open(services(), std::nullopt);
  EXPECT_EQ(window->state().pane, SettingsPane::agents());
  EXPECT_EQ(forwards, 2);
  runReady(loop.context);
  EXPECT_EQ(daemon.count("settings"), 1u) << "no second load";

  lockHeld = false;
  SettingsWindowModel::open(services(), std::nullopt);
  EXPECT_EQ(daemonStarts, 1) << "every open tries to start a stopped daemon";
  EXPECT_TRUE(window->trayAutostart());
}

TEST_F(SettingsWindowTest, ActivationRedetectsAgentsOnTheAgentsPaneOnly) {
  pageOf(2);
  auto window = openLoaded();
  window->activated();
  EXPECT_EQ(redetects, 0);
  window->select(SettingsPane::agents());
  window->activated();
  EXPECT_EQ(redetects, 1);
}

TEST_F(SettingsWindowTest, ClickingTheShownPaneKeepsScrollAndControls) {
  status.connectors.resize(1);
  status.connectors[0].kind = "codex";
  status.connectors[0].name = "Codex";
  pageOf(20);
  auto window = openLoaded();
  window->wheel(-240);
  ASSERT_EQ(window->scroll(), 96);
  const int clearsBefore = clears;
  window->click(50, 20); // the general pane's sidebar entry
  EXPECT_EQ(window->scroll(), 96);
  EXPECT_EQ(clears, clearsBefore);

  window->click(50, 90); // the connector's entry
  EXPECT_EQ(window->state().pane, SettingsPane::connector("codex"));
  EXPECT_EQ(window->scroll(), 0);
  EXPECT_EQ(clears, clearsBefore + 1);
  window->click(50, 60); // the header above it does nothing
  EXPECT_EQ(window->state().pane, SettingsPane::connector("codex"));
}

// With many agents and a phone the sidebar is taller than the window: it scrolls on its own
// (the wheel over it, clicks where its entries are drawn), the keyboard walks its panes to the
// last one, and the shown pane's entry stays in view.
TEST_F(SettingsWindowTest, ASidebarTallerThanTheWindowScrollsAndTheKeysReachEveryPane) {
  for (const int agents : {14, 140}) {
    SCOPED_TRACE(agents);
    status.connectors.clear();
    for (int i = 0; i < agents; ++i) {
      ConnectorStatus connector;
      connector.kind = "acp";
      connector.connectorId = "agent" + std::to_string(i);
      connector.name = "Agent " + std::to_string(i);
      status.connectors.push_back(connector);
    }
    status.paired = true;
    status.phones = 1;
    phones = {PhoneInfo{"p1", "Pixel", "2024-04-01T00:00:00Z", std::nullopt, 0}};
    pageOf(20);
    auto window = openLoaded();
    ASSERT_TRUE(loop.runUntil([&] { return !window->state().phones.empty(); }));
    const auto layout = SettingsPage::sidebarLayout(window->sidebar());
    const PageRect about = layout.back().second;
    ASSERT_EQ(layout.back().first.pane, SettingsPane::about());
    ASSERT_GT(about.bottom, 600) << "about lies below the window";
    EXPECT_EQ(window->sidebarHeight(), about.bottom + 14);

    // Scrolled to the end, a click on about's drawn place opens it. The page's own scroll is
    // another.
    window->wheel(-240);
    EXPECT_EQ(window->sidebarScroll(), 0);
    const int pageScroll = window->scroll();
    window->wheelSidebar(-120);
    EXPECT_EQ(window->sidebarScroll(), SettingsWindowModel::wheelStep);
    window->wheelSidebar(120);
    EXPECT_EQ(window->sidebarScroll(), 0);
    window->wheelSidebar(-120000);
    EXPECT_EQ(window->sidebarScroll(), window->sidebarHeight() - 600);
    EXPECT_EQ(window->scroll(), pageScroll);
    window->click(50, about.top - window->sidebarScroll() + 4);
    EXPECT_EQ(window->state().pane, SettingsPane::about());

    // The keys: back to the first pane (its entry scrolled into view), then down entry by
    // entry, past headers and the gap, to about and no further.
    window->selectNeighbour(-1000);
    EXPECT_EQ(window->state().pane, SettingsPane::general());
    EXPECT_EQ(window->sidebarScroll(), 0);
    std::vector<SettingsPane> walked;
    for (int step = 0; step < agents + 6; ++step) {
      window->selectNeighbour(1);
      walked.push_back(window->state().pane);
      for (const auto &[item, rect] : SettingsPage::sidebarLayout(window->sidebar())) {
        if (item.kind == SidebarItem::Kind::item && item.pane == window->state().pane) {
          EXPECT_GE(rect.top - window->sidebarScroll(), 0);
          EXPECT_LE(rect.bottom - window->sidebarScroll(), 600);
        }
      }
    }
    EXPECT_EQ(walked[0], SettingsPane::connector("acp:agent0"));
    EXPECT_EQ(walked[agents], SettingsPane::agents());
    EXPECT_EQ(walked[agents + 1], SettingsPane::phone("p1"));
    EXPECT_EQ(walked[agents + 2], SettingsPane::about());
    EXPECT_EQ(walked.back(), SettingsPane::about());

    // A lower window keeps the shown entry in view; a taller one pulls the scroll back.
    window->setViewHeight(300);
    EXPECT_LE(about.bottom - window->sidebarScroll(), 300);
    window->setViewHeight(5000 + agents * 34);
    EXPECT_EQ(window->sidebarScroll(), 0);
    window->closed();
  }
}

// A control that gets the keyboard focus below or above the view scrolls the page as little as
// shows it.
TEST_F(SettingsWindowTest, RevealScrollsTheLeastThatShowsARectangle) {
  pageOf(20); // 960 high in a 600-pixel view
  auto window = openLoaded();
  window->reveal(PageRect{236, 900, 400, 930});
  EXPECT_EQ(window->scroll(), 930 + 12 - 600);
  window->reveal(PageRect{236, 400, 400, 430});
  EXPECT_EQ(window->scroll(), 930 + 12 - 600) << "already in view";
  window->reveal(PageRect{236, 100, 400, 130});
  EXPECT_EQ(window->scroll(), 88);
  window->reveal(PageRect{236, 30, 400, 2000});
  EXPECT_EQ(window->scroll(), 18) << "taller than the view: its top";
  EXPECT_EQ(lastScroll, 18) << "controls move with the page";
}

TEST_F(SettingsWindowTest, TheWheelScrollsWithinThePage) {
  pageOf(3); // far shorter than the window
  auto window = openLoaded();
  window->wheel(-120);
  EXPECT_EQ(window->scroll(), 0);

  pageOf(20); // 22 + 20 × 46 + 18 = 960 high: 360 to scroll
  window->relayout();
  ASSERT_EQ(window->contentHeight(), 960);
  window->wheel(-120);
  EXPECT_EQ(window->scroll(), 48);
  EXPECT_EQ(lastScroll, 48) << "controls move with the page";
  window->wheel(-60);
  EXPECT_EQ(window->scroll(), 72);
  window->wheel(120);
  EXPECT_EQ(window->scroll(), 24);
  window->wheel(1200);
  EXPECT_EQ(window->scroll(), 0);
  window->wheel(-12000);
  EXPECT_EQ(window->scroll(), 360);

  // Content that shrinks pulls the scroll back so the bottom meets the window's, or to the top.
  pageOf(15); // 730 high
  window->relayout();
  EXPECT_EQ(window->scroll(), 130);
  pageOf(5);
  window->relayout();
  EXPECT_EQ(window->scroll(), 0);

  // A window cut lower by a small screen scrolls further.
  pageOf(20);
  window->relayout();
  window->setViewHeight(400);
  window->wheel(-12000);
  EXPECT_EQ(window->scroll(), 560);
  window->setViewHeight(600);
  EXPECT_EQ(window->scroll(), 360) << "a taller window pulls the page back";
}

// A window cut to a narrow screen (640 logical pixels: 1280 at twice the scale) lays its column
// out within its width, so that the buttons at the rows' right ends can be reached; at its
// designed width the column is where it always is.
TEST_F(SettingsWindowTest, ANarrowWindowKeepsThePageWithinItsWidth) {
  pageOf(2);
  auto window = openLoaded();
  ASSERT_EQ(lastPlaced.size(), 1u);
  EXPECT_EQ(lastPlaced[0].second.right, SettingsPage::contentRight - 14);
  for (int width : {640, 300}) {
    SCOPED_TRACE(width);
    window->setViewWidth(width);
    const int right =
        std::max(width - 28, SettingsPage::contentLeft + SettingsPage::narrowestColumn);
    ASSERT_EQ(lastPlaced.size(), 1u);
    EXPECT_EQ(lastPlaced[0].second.right, right - 14);
    for (const auto &item : window->layout().items) {
      EXPECT_LE(item.rect.right, right);
    }
  }
  window->setViewWidth(SettingsWindowModel::clientWidth);
  EXPECT_EQ(lastPlaced[0].second.right, SettingsPage::contentRight - 14);
}

TEST_F(SettingsWindowTest, AStoppedDaemonShowsWithinARefreshAndItsReturnReloads) {
  pageOf(2);
  auto window = openLoaded();
  EXPECT_TRUE(window->state().daemonRunning);

  lockHeld = false;
  pass(3s);
  EXPECT_FALSE(window->state().daemonRunning);
  EXPECT_EQ(daemon.count("settings"), 1u) << "a stopped daemon is not asked";
  ASSERT_EQ(window->layout().items.size(), 2u);
  EXPECT_EQ(window->layout().items[1].row.title, "Kestro");
  ASSERT_EQ(lastPlaced.size(), 1u);
  EXPECT_EQ(lastPlaced[0].first.id, 242);

  lockHeld = true;
  pass(3s);
  ASSERT_TRUE(loop.runUntil([&] { return daemon.count("settings") == 2; }));
  runReady(loop.context);
  EXPECT_TRUE(window->state().daemonRunning);
  EXPECT_EQ(window->layout().items[1].row.title, "row 0");
}

// A daemon that holds its lock but has no admin socket (starting, or restarting while the
// window is open) fails every request at once: the window settles on "not running" instead of a
// reload and a status poll starting each other without end, and never shows the status of the
// daemon that went as current.
TEST_F(SettingsWindowTest, ALockedDaemonThatDoesNotAnswerSettlesOnNotRunning) {
  pageOf(2);
  status.summary = "旧的";
  auto window = openLoaded();
  ASSERT_TRUE(window->state().daemonRunning);

  daemon.reply = [](const AdminRequest &) -> std::optional<AdminResponse> {
    throw AdminClientFailure::daemonNotRunning();
  };
  for (bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "a window opened meanwhile" : "the window that was open");
    if (opened) {
      window->closed();
      window = SettingsWindowModel::open(services(), std::nullopt);
    } else {
      loop.clock->advance(3s);
    }
    std::size_t handlers = 0;
    while (handlers < 10000 && loop.context.poll_one() > 0) {
      ++handlers;
    }
    EXPECT_LT(handlers, 10000u) << "reloads and polls keep starting each other";
    EXPECT_TRUE(window->state().loaded);
    EXPECT_FALSE(window->state().daemonRunning);
    ASSERT_FALSE(window->layout().items.empty());
    EXPECT_EQ(window->layout().items.back().row.title, "Kestro") << "the stopped-daemon row";
    loop.context.restart();
  }
}

TEST_F(SettingsWindowTest, APollThatReportsOtherPhonesReloadsTheList) {
  pageOf(2);
  auto window = openLoaded();
  EXPECT_TRUE(window->state().phones.empty());

  pass(3s);
  EXPECT_EQ(daemon.count("phones"), 1u) << "nothing changed";

  status.paired = true;
  status.phones = 1;
  status.pairingStage = "awaitingClaim";
  PhoneInfo phone;
  phone.id = "p1";
  phone.name = "Pixel";
  phones = {phone};
  pass(3s);
  ASSERT_TRUE(loop.runUntil([&] { return window->state().phones.size() == 1; }));
  EXPECT_EQ(daemon.count("phones"), 2u);
  auto sidebar = window->sidebar();
  EXPECT_NE(std::find_if(sidebar.begin(), sidebar.end(),
                         [](const SidebarItem &item) { return item.title == "已配对设备"; }),
            sidebar.end());

  // A phone that has just claimed the offer may be listed before the pair key opens its name:
  // the count stays, the pairing stage moves on, and the list is read again.
  status.pairingStage = "claimed";
  phones[0].name = "Pixel 8";
  pass(3s);
  ASSERT_TRUE(loop.runUntil([&] { return daemon.count("phones") == 3; }));
  runReady(loop.context);
  EXPECT_EQ(window->state().phones[0].name, "Pixel 8");
}

TEST_F(SettingsWindowTest, ASlowOldStatusNeverUndoesANewerOne) {
  pageOf(2);
  auto window = openLoaded();
  holdStatus = true;
  pass(3s);
  ASSERT_EQ(daemon.count("status"), 1u);
  const std::size_t slow = daemon.calls().size() - 1;
  holdStatus = false;
  status.summary = "新的";
  pass(3s);
  ASSERT_EQ(daemon.count("status"), 2u);
  EXPECT_EQ(window->state().status->summary, "新的");

  auto old = AdminResponse::success();
  old.status = HostStatus();
  old.status->summary = "旧的";
  daemon.answer(slow, old);
  runReady(loop.context);
  EXPECT_EQ(window->state().status->summary, "新的");
}

// The home window installs the Claude hooks while this window is open: the settings the tray
// learns show here at once, without a request of this window's, and a read of its own that was
// under way meanwhile does not bring the old ones back.
TEST_F(SettingsWindowTest, SettingsAnotherWindowLearnsShowAtOnceAndAnOlderReadKeepsThem) {
  pageOf(2);
  auto known = std::make_shared<KnownSettings>();
  auto withKnown = services();
  withKnown.knownSettings = known;
  auto window = SettingsWindowModel::open(withKnown, std::nullopt);
  ASSERT_TRUE(loop.runUntil([&] { return window->state().loaded && window->taskInstalled(); }));
  ASSERT_FALSE(window->state().settings->claudeHooksInstalled);
  EXPECT_EQ(known->current(), HostSettings());

  holdSettings = true;
  window->reload();
  runReady(loop.context);
  const std::size_t slow = daemon.calls().size() - 1;
  ASSERT_EQ(daemon.calls()[slow].request.caseName(), "settings");

  HostSettings installed;
  installed.claudeHooksInstalled = true;
  const int syncsBefore = syncs;
  known->learn(known->ticket(), installed);
  EXPECT_EQ(window->state().settings, installed);
  EXPECT_GT(syncs, syncsBefore) << "the page is laid out again";
  EXPECT_EQ(daemon.calls().size(), slow + 1);

  auto old = AdminResponse::success();
  old.settings = HostSettings();
  old.status = status;
  daemon.answer(slow, old);
  ASSERT_TRUE(loop.runUntil([&] { return daemon.count("phones") == 2; }));
  runReady(loop.context);
  EXPECT_EQ(window->state().settings, installed);
  EXPECT_EQ(known->current(), installed);

  // Once closed, the window no longer follows.
  window->closed();
  HostSettings removed;
  known->learn(known->ticket(), removed);
  EXPECT_EQ(window->state().settings, installed);
}

TEST_F(SettingsWindowTest, BusyPausesTheStatusPoll) {
  pageOf(2);
  auto window = openLoaded();
  window->setBusy(true);
  pass(9s);
  EXPECT_EQ(daemon.count("status"), 0u);
  window->setBusy(false);
  pass(3s);
  EXPECT_EQ(daemon.count("status"), 1u);
}

TEST_F(SettingsWindowTest, AClickOnALinkInTheVersionRowSelectsTheLink) {
  SettingsRow row;
  row.title = "版本";
  row.target = SettingsPane::about();
  row.countsVersionTaps = true;
  SettingsRow tapOnly;
  tapOnly.title = "tap";
  tapOnly.countsVersionTaps = true;
  page = {SettingsSection{std::nullopt, {row}, std::nullopt}};
  auto window = openLoaded();
  window->click(300, 40);
  EXPECT_EQ(window->state().pane, SettingsPane::about());
  EXPECT_EQ(versionTaps, 0);

  window->select(SettingsPane::general());
  page = {SettingsSection{std::nullopt, {tapOnly}, std::nullopt}};
  window->relayout();
  window->click(300, 40);
  EXPECT_EQ(versionTaps, 1);
  EXPECT_EQ(window->state().pane, SettingsPane::general());
}

TEST_F(SettingsWindowTest, APageRequestIsBusyUntilItsAnswerThenReloads) {
  pageOf(2);
  auto window = openLoaded();
  auto reply = daemon.reply;
  daemon.reply = [reply](const AdminRequest &request) -> std::optional<AdminResponse> {
    if (request.caseName() == "unpair") {
      return std::nullopt;
    }
    return reply(request);
  };
  window->send(AdminRequest::Unpair{}, std::string("已解散配对"));
  EXPECT_TRUE(window->busy());
  runReady(loop.context);
  pass(6s);
  EXPECT_EQ(daemon.count("status"), 0u) << "polls pause while busy";
  const std::size_t call = daemon.calls().size() - 1;
  EXPECT_EQ(daemon.calls()[call].timeout, std::chrono::seconds(60));
  daemon.answer(call, AdminResponse::success());
  ASSERT_TRUE(loop.runUntil([&] { return daemon.count("settings") == 2; }));
  EXPECT_FALSE(window->busy());
  EXPECT_EQ(shown, (std::vector<std::string>{"balloon 已解散配对", "tray refresh"}));

  daemon.reply = [](const AdminRequest &) {
    return std::optional(AdminResponse::failure("不能解散"));
  };
  window->send(AdminRequest::Unpair{}, std::string("已解散配对"));
  ASSERT_TRUE(loop.runUntil([&] { return !window->busy(); }));
  EXPECT_EQ(shown[2], "error 不能解散");
}

TEST_F(SettingsWindowTest, LateAnswersAfterCloseAreDropped) {
  holdStatus = true;
  pageOf(2);
  auto window = openLoaded();
  pass(3s);
  ASSERT_EQ(daemon.count("status"), 1u);
  window->closed();
  EXPECT_EQ(SettingsWindowModel::current(), nullptr);
  const int syncsBefore = syncs;
  pass(9s);
  EXPECT_EQ(daemon.count("status"), 1u);
  EXPECT_EQ(syncs, syncsBefore);
}

} // namespace
} // namespace kestro
