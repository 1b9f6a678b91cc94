// The pairing window on Qt's offscreen platform: its model runs on a Qt-driven Asio context
// against a scripted daemon in virtual time; the QR code it paints is read back with zbarimg,
// and its states are compared as structure (pictures saved).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "ClipCheck.hpp"
#include "QRDecoding.hpp"
#include "host_kit/desktop/DesktopTestSupport.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"
#include "host_kit/ui/PairingWindow.hpp"
#include "host_kit/ui/QtAsioLoop.hpp"
#include "host_kit/ui/WidgetStructure.hpp"
#include "support/Goldens.hpp"
#include "support/QtTestApplication.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeAdminDaemon.hpp"
#include "support/fakes/FakeTrayIconView.hpp"
#include "support/fakes/FakeUiQueue.hpp"
#include "support/fakes/FakeWindowOpener.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A link as long as the daemon's: relay, host id and key in the fragment.
const std::string link = "https://kestro.app/pair#v1.relay=wss%3A%2F%2Frelay.kestro.app.host="
                         "4f1c2a9e7b.key=Qm9yZWFsaXMtcGFpci1rZXktZm9yLXRlc3RzLW9ubHktMDEyMzQ1Njc";

class PairingWindowView : public ::testing::Test {
protected:
  PairingWindowView() {
    auto services = std::make_shared<TrayServices>();
    services->clock = clock;
    // The refresh a finished pairing asks for finds no daemon.
    services->probeLock = [] { return InstanceLock::State{false, std::nullopt}; };
    services->availableUpdate = [](WallTime) { return std::optional<std::string>(); };
    controller = std::make_shared<TrayController>(services, queue, view, windows);
    daemon.reply = [this](const AdminRequest &request) -> std::optional<AdminResponse> {
      if (request.caseName() == "pair") {
        auto response = AdminResponse::success();
        PairingInfo offer;
        offer.kind = "newPair";
        offer.code = "123456";
        offer.expiresAt = testing::isoTime(clock->wallNow() + offerLife);
        offer.link = link;
        response.pairing = offer;
        return response;
      }
      auto response = AdminResponse::success();
      response.status = HostStatus();
      response.status->pairingStage = stage;
      return response;
    };
  }

  ~PairingWindowView() override {
    delete PairingWindow::current();
    clock->cancelSleepers();
    loop.poll();
    // Workers hold the queue: none may be left waiting.
    queue->settle();
  }

  PairingWindow *open() {
    return PairingWindow::open(controller, {loop.executor(), clock, daemon.sender()});
  }

  // Lets the virtual clock pass once the window's model sleeps.
  void pass(Duration span) {
    ASSERT_TRUE(testing::processEventsUntil([&] { return clock->sleeperCount() > 0; }));
    clock->advance(span);
  }

  nlohmann::json structure(PairingWindow &window, const std::string &name) {
    auto json = describeWindow(window);
    auto &model = window.model();
    json["headline"] = model.message();
    json["info"] = model.infoLines();
    json["copyEnabled"] = window.copyButton().isEnabled();
    json["stayOnTop"] = window.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    if (model.code()) {
      json["qrModules"] = model.code()->size;
    }
    std::filesystem::create_directories(testing::screenshotFolder());
    window.grab().save(
        QString::fromStdString((testing::screenshotFolder() / (name + ".png")).string()));
    return json;
  }

  void expectGolden(PairingWindow &window, const std::string &name) {
    auto actual = structure(window, name);
    EXPECT_EQ(actual, testing::golden("host_kit/ui/goldens/" + name + ".json", actual)) << name;
  }

  // The application first (the loop's timer needs it), scaled by 1.5 for the tests that say
  // so: Qt reads the factor once, when the process's application is made.
  QApplication &application = []() -> QApplication & {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test->name();
    if (name.starts_with("ScaledByOneAndAHalf")) {
      ::setenv("QT_SCALE_FACTOR", "1.5", 1);
    } else if (test->value_param()) {
      ::setenv("QT_SCALE_FACTOR", test->value_param(), 1);
    }
    return testing::qtApplication();
  }();
  QtAsioLoop loop;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  testing::FakeAdminDaemon daemon;
  std::string stage = "awaitingClaim";
  std::chrono::seconds offerLife = 10min;
  std::shared_ptr<FakeUiQueue> queue = FakeUiQueue::make();
  FakeTrayIconView view;
  FakeWindowOpener windows;
  std::shared_ptr<TrayController> controller;
};

TEST_F(PairingWindowView, ShowsTheLinkAsAReadableQRCodeUntilThePhoneClaimsIt) {
  PairingWindow *window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(440, 600));
  EXPECT_EQ(window->model().message(), "正在生成配对码…");
  EXPECT_FALSE(window->copyButton().isEnabled());
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  expectGolden(*window, "pairing-showing");
  EXPECT_EQ(testing::decodeQR(*window, "pairing-qr"), link);

  // A second opening brings this window forward and asks for no second offer.
  EXPECT_EQ(open(), window);
  EXPECT_EQ(daemon.count("pair"), 1u);

  window->copyButton().click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  EXPECT_EQ(window->model().message(),
            "配对链接已复制：发到手机上后在 Kestro app 里粘贴（链接里带着密钥，别发给别人）");
  EXPECT_EQ(window->model().infoLines().size(), 2u);

  // The phone claims the offer: the next poll finishes, the QR code goes, a balloon says so.
  stage = "claimed";
  pass(2s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().finished(); }));
  expectGolden(*window, "pairing-finished");
  EXPECT_EQ(view.balloonTexts(), (std::vector<std::string>{"已配对。手机上现在能看到这台电脑了。"}));
  EXPECT_EQ(queue->waitingWorkers(), 1u); // the tray's refresh

  // 2.5 s later the window closes itself.
  QPointer<PairingWindow> guarded(window);
  pass(2500ms);
  ASSERT_TRUE(testing::processEventsUntil([&] { return !guarded; }));
  EXPECT_EQ(PairingWindow::current(), nullptr);
  EXPECT_EQ(PairingWindowModel::current(), nullptr);
}

TEST_F(PairingWindowView, AnExpiredOfferOffersToRegenerate) {
  offerLife = 1s;
  PairingWindow *window = open();
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  EXPECT_FALSE(window->regenerateButton().isVisible());
  pass(2s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->regenerateButton().isVisible(); }));
  expectGolden(*window, "pairing-expired");

  offerLife = 10min;
  window->regenerateButton().click();
  EXPECT_EQ(window->model().message(), "正在生成配对码…");
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  EXPECT_EQ(daemon.count("pair"), 2u);
  EXPECT_FALSE(window->regenerateButton().isVisible());
  EXPECT_TRUE(window->copyButton().isEnabled());

  // Closing by hand drops what is still under way and frees the one-window slot.
  window->close();
  EXPECT_EQ(PairingWindowModel::current(), nullptr);
}

// A refusal carries the daemon's text, which may hold a relay's long error: the whole of it
// shows in the room the missing QR code leaves, nothing cut after the second line.
TEST_F(PairingWindowView, ALongRefusalShowsWhole) {
  const std::string refusal =
      "连接 relay 失败：TLS handshake failed: certificate verify failed (unable to get local "
      "issuer certificate) for relay.example.internal:443 via proxy.corp.example:3128";
  auto scripted = daemon.reply;
  daemon.reply = [&, scripted](const AdminRequest &request) -> std::optional<AdminResponse> {
    if (request.caseName() == "pair") {
      return AdminResponse::failure(refusal);
    }
    return scripted(request);
  };
  PairingWindow *window = open();
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().message() == refusal; }));
  const QImage picture = window->grab().toImage();
  ASSERT_FALSE(window->labels().empty());
  const QString headline = window->labels().front().text;
  ASSERT_GE(headline.count(QLatin1Char('\n')), 2) << "a text of three lines or more";
  for (const auto &cut : testing::clippedLabels(window->labels(), 1.0)) {
    ADD_FAILURE() << cut;
  }
  // Its third line is painted: below the first two lines' 48 pixels there is text.
  const QRgb background = picture.pixel(5, 5);
  bool inked = false;
  for (int y = 18 + 48 + 2; y < 18 + 48 + 20 && !inked; ++y) {
    for (int x = 20; x < 420 && !inked; ++x) {
      inked = picture.pixel(x, y) != background;
    }
  }
  EXPECT_TRUE(inked);
}

// At 144 DPI the client area is 660 × 900 pixels and the QR square 510 wide; the code still
// reads back.
TEST_F(PairingWindowView, ScaledByOneAndAHalf) {
  PairingWindow *window = open();
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  const QImage picture = window->grab().toImage();
  EXPECT_EQ(picture.size(), QSize(660, 900));
  // The square's white border: its first and last columns on the row through its middle.
  const int left = 50 * 3 / 2, top = 74 * 3 / 2, side = 340 * 3 / 2;
  EXPECT_EQ(side, 510);
  const int middle = top + side / 2;
  EXPECT_EQ(picture.pixelColor(left, middle), QColor(Qt::white));
  EXPECT_EQ(picture.pixelColor(left + side - 1, middle), QColor(Qt::white));
  // The top left module of the 45-module symbol starts after 3 of its quiet zone: 20 logical
  // pixels in, 30 on the screen.
  ASSERT_EQ(window->model().code()->size, 45);
  EXPECT_EQ(picture.pixelColor(left + 29, top + 31), QColor(Qt::white));
  EXPECT_EQ(picture.pixelColor(left + 30, top + 31), QColor(Qt::black));
  EXPECT_EQ(testing::decodeQR(*window, "pairing-qr-scaled"), link);
}

// Each state of the window at 1, 1.25 and 1.5 times: no text is cut off (the copied-link
// headline breaks between words, in the room above the QR code), the copy button stands in the
// middle while it is alone, and the used code goes at the first poll after the claim.
class PairingWindowAtScale : public PairingWindowView,
                             public ::testing::WithParamInterface<double> {};

TEST_P(PairingWindowAtScale, NothingIsCutOff) {
  const double scale = GetParam();
  offerLife = 3s;
  PairingWindow *window = open();
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  const auto look = [&](const std::string &name) {
    testing::savePicture(*window, name, scale);
    for (const auto &cut : testing::clippedLabels(window->labels(), scale)) {
      ADD_FAILURE() << name << ": " << cut;
    }
    for (const auto &cut : testing::clippedButtons(*window, scale)) {
      ADD_FAILURE() << name << ": " << cut;
    }
  };
  look("pairing-showing");
  const QRect copy = window->copyButton().geometry();
  EXPECT_EQ(copy.left() + copy.width() / 2, window->width() / 2) << "alone, in the middle";

  window->copyButton().click();
  look("pairing-copied");
  const QString headline = window->labels().front().text;
  EXPECT_EQ(headline.count(QLatin1Char('\n')), 1) << headline.toStdString();
  EXPECT_TRUE(headline.contains(QStringLiteral("粘贴"))) << "a word is not split over two lines";

  pass(4s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->regenerateButton().isVisible(); }));
  look("pairing-expired");

  offerLife = 10min;
  window->regenerateButton().click();
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().code().has_value(); }));
  stage = "claimed";
  pass(500ms);
  ASSERT_TRUE(testing::processEventsUntil([&] { return window->model().finished(); }));
  look("pairing-finished");
}

INSTANTIATE_TEST_SUITE_P(Scales, PairingWindowAtScale,
                         ::testing::ValuesIn(testing::windowScales()));

} // namespace
} // namespace kestro
