/*
 * Drives the home window in-process against a daemon made of plain values and compares what it
 * shows with golden JSON files. A test fills a Rig's fields, opens the window, and settles the
 * fake queue so that the controller's background work runs and its answers reach the page. The
 * lambdas given to the controller and the window read the Rig's fields when called, so a field has
 * to be set before the settling that should see it. The window's state is then checked as
 * structure, as direct button and scroll checks, or, at several scales, by looking for cut-off
 * text.
 */
#include <gtest/gtest.h>

#include <QWheelEvent>
#include <stdexcept>

#include "ClipCheck.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/ui/HomeWindow.hpp"
#include "host_kit/ui/WidgetStructure.hpp"
#include "support/Goldens.hpp"
#include "support/QtTestApplication.hpp"
#include "support/VirtualClock.hpp"
#include "support/XSession.hpp"
#include "support/fakes/FakeTrayIconView.hpp"
#include "support/fakes/FakeUiQueue.hpp"
#include "support/fakes/FakeWindowOpener.hpp"

namespace kestro {
namespace {

// Builds an enabled connector whose summary stays "正常" even when `available` is false.
// `connectorId` is not set here, so the acp lines fill it in themselves.
ConnectorStatus line(std::string kind, std::string name, bool available) {
  ConnectorStatus status;
  status.kind = std::move(kind);
  status.name = std::move(name);
  status.available = available;
  status.enabled = true;
  status.summary = "正常";
  return status;
}

// The daemon as values; workers run when the test settles the queue.
struct Rig {
  // True stands for a running daemon. Tests of the stopped state set it to false before the queue
  // settles.
  bool lockHeld = true;
  HostStatus status;
  HostSettings settings;
  DesktopApps apps;
  std::shared_ptr<FakeUiQueue> queue = FakeUiQueue::make();
  FakeTrayIconView view;
  FakeWindowOpener windows;
  std::shared_ptr<TrayController> controller;
  std::vector<std::string> pairings;

  // The lambdas below capture `this`, so a Rig has to stay where it was built and outlive its
  // controller and windows.
  Rig() {
    // Comes before any widget is made, since Qt widgets need an application.
    testing::qtApplication();
    status.summary = "已连接";
    status.connection = "connected";
    auto services = std::make_shared<TrayServices>();
    services->probeLock = [this] { return InstanceLock::State{lockHeld, std::nullopt}; };
    services->send = [this](const AdminRequest &request, Duration) {
      AdminResponse response = AdminResponse::success();
      response.status = status;
      // Every answer carries the status, but the settings go only into the answer to a Settings
      // request.
      if (request.as<AdminRequest::Settings>()) {
        response.settings = settings;
      }
      return response;
    };
    services->clock = std::make_shared<VirtualClock>();
    services->warn = [](const std::string &) {};
    controller = std::make_shared<TrayController>(services, queue, view, windows);
  }

  // Shows the window without settling the queue, so the caller can still look at the state before
  // the first answer. The actions point into this Rig: the window must be destroyed first, which
  // holds when it is declared after the Rig.
  std::unique_ptr<HomeWindow> open() {
    HomeWindowActions actions;
    actions.openPairing = [this] { pairings.push_back("pairing"); };
    // The settings window's colours, so that the pictures show what a person would see.
    actions.connectionColor = SettingsHelpers::connectionColor;
    actions.detectApps = [this] { return apps; };
    // Reports success without launching anything.
    actions.open = [](const std::string &) { return true; };
    auto window = std::make_unique<HomeWindow>(controller, actions);
    window->show();
    return window;
  }
};

// The window's buttons as describeWindow sees them, with what the page paints: the header's
// summary and the items' texts.
nlohmann::json structure(HomeWindow &window, const std::string &name) {
  auto json = describeWindow(window);
  auto state = window.model().pageState();
  json["summary"] = window.model().headerSummary().first;
  nlohmann::json items = nlohmann::json::array();
  QtTextMeasurer measure;
  // The page is laid out afresh from the model's state at scale 1.0, so the texts in the JSON come
  // from this layout and not from the painted picture.
  auto page = HomePage::layout(state, measure, 1.0);
  for (const auto &item : page.items) {
    switch (item.kind) {
    case HomePageItem::Kind::banner:
      items.push_back({{"banner", item.banner.title}, {"detail", item.banner.detail}});
      break;
    case HomePageItem::Kind::card: {
      // A card item holds only an index into the page's cards.
      const auto &card = page.cards[item.card];
      // A missing note is written as an empty string, so every card has the same three keys.
      items.push_back({{"card", card.connector.name},
                       {"status", card.status},
                       {"note", card.note.value_or("")}});
      break;
    }
    case HomePageItem::Kind::header:
      items.push_back({{"heading", item.text}});
      break;
    case HomePageItem::Kind::text:
      items.push_back({{"text", item.text}});
      break;
    }
  }
  json["page"] = items;
  const QPixmap picture = window.grab();
  // The picture's size is in device pixels: a 760 × 560 window grabbed at a ratio of 1.5 gives
  // 1140 × 840.
  json["pixels"] = {picture.width(), picture.height()};
  // QPixmap::save makes no folders, so the folder has to exist first.
  std::filesystem::create_directories(testing::screenshotFolder());
  picture.save(QString::fromStdString((testing::screenshotFolder() / (name + ".png")).string()));
  return json;
}

// `name` picks both the golden file and the saved picture, so two tests sharing a name would
// overwrite each other's picture.
void expectGolden(HomeWindow &window, const std::string &name) {
  auto actual = structure(window, name);
  EXPECT_EQ(actual, testing::golden("host_kit/ui/goldens/" + name + ".json", actual)) << name;
}

TEST(HomeWindow, ReadingThenStopped) {
  Rig rig;
  rig.lockHeld = false;
  auto window = rig.open();
  // Taken before the queue settles, while the lock has not been reported yet. The settling below
  // brings the answer that it is free, and the same window then shows the stopped state.
  expectGolden(*window, "home-reading");
  EXPECT_EQ(window->windowTitle(), "Kestro");
  EXPECT_EQ(window->size(), QSize(760, 560));
  rig.queue->settle();
  expectGolden(*window, "home-stopped");
  ASSERT_NE(window->button(402), nullptr);
  EXPECT_TRUE(window->button(402)->isVisible());
}

TEST(HomeWindow, UnpairedWithThreeCardsScrolls) {
  Rig rig;
  auto acp = line("acp", "gemini", true);
  acp.connectorId = "gemini";
  rig.status.connectors = {line("codex", "Codex", true), acp, line("claude", "Claude Code", false),
                           line("hermes", "Hermes", true), line("pi", "pi", true)};
  rig.settings.codexBinary = "/usr/bin/codex";
  // Keyed by "claude", the same string as that connector's kind.
  rig.apps = {{"claude", {"Claude", "/apps/claude-desktop.desktop"}}};
  auto window = rig.open();
  rig.queue->settle();
  expectGolden(*window, "home-unpaired-cards");
  ASSERT_NE(window->button(401), nullptr);
  window->button(401)->click();
  EXPECT_EQ(rig.pairings.size(), 1u);
  EXPECT_NE(window->button(1020), nullptr);
  EXPECT_EQ(window->button(1021), nullptr);

  // The page is taller than the client: a notch scrolls it 48 px and moves the buttons.
  auto maxScroll = window->model().contentHeight() - (560 - 84);
  // The client shows 560 - 84 = 476 px of the page, so the content must be taller than 524 px.
  // With less room the scroll would stop at its end before 48 and the exact checks below would not
  // hold.
  ASSERT_GT(maxScroll, 48);
  auto before = window->button(1020)->y();
  // An angle delta of 120 is one wheel notch, and the minus sign scrolls down. sendEvent delivers
  // it at once, so the results can be read on the next line.
  QWheelEvent notch(QPointF(300, 300), QPointF(300, 300), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(window.get(), &notch);
  EXPECT_EQ(window->model().scroll(), 48);
  EXPECT_EQ(window->button(1020)->y(), before - 48);
  // The pairing banner's button now lies partly under the header band and is cut off there.
  const QRect seen = window->button(401)->visibleRegion().boundingRect();
  EXPECT_LT(seen.height(), window->button(401)->height());
  // visibleRegion is in the button's own coordinates, so its top is mapped to the window's before
  // it is compared with the header's height.
  EXPECT_GE(window->button(401)->mapTo(window.get(), seen.topLeft()).y(), HomePage::headerHeight);

  // The gear opens the settings window with no pane.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(710, 40), QPointF(710, 40), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window.get(), &press);
  ASSERT_EQ(rig.windows.settings.size(), 1u);
  EXPECT_FALSE(rig.windows.settings[0]);
}

TEST(HomeWindow, PairedWithoutCards) {
  Rig rig;
  rig.status.paired = true;
  rig.status.phones = 2;
  rig.status.runningTasks = 1;
  auto window = rig.open();
  rig.queue->settle();
  expectGolden(*window, "home-paired-empty");
}

TEST(HomeWindow, ScaledByOneAndAHalf) {
  ::setenv("QT_SCALE_FACTOR", "1.5", 1);
  // Comes after the scale factor is set, because the Rig's constructor asks for the application
  // and Qt reads the factor when that is made.
  Rig rig;
  rig.status.paired = true;
  rig.status.phones = 1;
  rig.status.connectors = {line("claude", "Claude Code", true), line("codex", "Codex", false)};
  auto window = rig.open();
  rig.queue->settle();
  expectGolden(*window, "home-scaled");
}

// The home window stopped, unpaired after a revoked pairing and paired with agents, at 1, 1.25
// and 1.5 times: no text is cut off and no caption overflows its button.
class HomeWindowAtScale : public ::testing::TestWithParam<double> {};

TEST_P(HomeWindowAtScale, NothingIsCutOff) {
  const double scale = GetParam();
  // Must run before the first Rig asks for the application.
  testing::startAtScale(scale);
  struct Screen {
    std::string name;
    // Changes a fresh Rig before its window opens.
    std::function<void(Rig &)> set;
  };
  auto acp = line("acp", "Gemini CLI", true);
  acp.connectorId = "gemini";
  const std::vector<Screen> screens{
      {"home-stopped", [](Rig &rig) { rig.lockHeld = false; }},
      {"home-unpaired",
       [](Rig &rig) {
         rig.status.summary = "未配对";
         rig.status.connection = "revoked";
         rig.status.lastError = "配对已被撤销，请重新配对";
         rig.status.connectors = {line("claude", "Claude Code", false),
                                  line("codex", "Codex", false)};
       }},
      {"home-paired", [acp](Rig &rig) {
         rig.status.paired = true;
         rig.status.phones = 2;
         rig.status.runningTasks = 1;
         rig.status.connectors = {line("claude", "Claude Code", true), line("codex", "Codex", true),
                                  acp};
         rig.settings.codexBinary = "/usr/bin/codex";
         rig.apps = {{"claude", {"Claude", "/apps/claude-desktop.desktop"}}};
       }}};
  for (const auto &screen : screens) {
    // A new Rig for each screen keeps one screen's status, settings and apps out of the next.
    Rig rig;
    screen.set(rig);
    auto window = rig.open();
    rig.queue->settle();
    testing::savePicture(*window, screen.name, scale);
    // Each cut is added as a non-fatal failure, so one run names them all, over all three screens.
    for (const auto &cut : testing::clippedLabels(window->labels(), scale)) {
      ADD_FAILURE() << screen.name << ": " << cut;
    }
    for (const auto &cut : testing::clippedButtons(*window, scale)) {
      ADD_FAILURE() << screen.name << ": " << cut;
    }
  }
}

// Makes one test per scale, and each goes through the three screens.
INSTANTIATE_TEST_SUITE_P(Scales, HomeWindowAtScale, ::testing::ValuesIn(testing::windowScales()));

} // namespace
} // namespace kestro
