#include <gtest/gtest.h>

#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/desktop/home/HomePage.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"

namespace kestro {
namespace {

using Kind = HomePageItem::Kind;

ConnectorStatus line(std::string kind, bool available) {
  ConnectorStatus status;
  status.kind = std::move(kind);
  status.name = status.kind;
  status.available = available;
  status.enabled = true;
  return status;
}

HomePageState running(bool paired, std::vector<ConnectorStatus> connectors = {}) {
  HomePageState state;
  state.loaded = true;
  HostStatus status;
  status.paired = paired;
  status.summary = "已连接";
  status.connectors = std::move(connectors);
  state.status = status;
  return state;
}

std::vector<Kind> kinds(const HomePageLayout &page) {
  std::vector<Kind> result;
  for (const auto &item : page.items) {
    result.push_back(item.kind);
  }
  return result;
}

std::vector<std::int32_t> ids(const HomePageLayout &page) {
  std::vector<std::int32_t> result;
  for (const auto &button : page.buttons) {
    result.push_back(button.id);
  }
  return result;
}

const testing::FakeTextMeasurer homeMeasure(testing::FakeTextMeasurer::mixedWidths());

TEST(HomePageLayout, ReadingStoppedAndStarting) {
  HomePageState state;
  auto reading = HomePage::layout(state, homeMeasure, 1);
  EXPECT_EQ(kinds(reading), std::vector<Kind>{Kind::text});
  EXPECT_EQ(reading.items[0].text, "正在读取…");
  EXPECT_EQ(reading.items[0].rect, (PageRect{24, 18, 736, 42}));
  EXPECT_TRUE(reading.buttons.empty());
  EXPECT_EQ(HomePage::headerSummary(state, nullptr),
            std::pair(std::string("正在读取…"), Palette::grey));

  state = running(true);
  state.daemonRunning = false;
  auto stopped = HomePage::layout(state, homeMeasure, 1);
  ASSERT_EQ(kinds(stopped), std::vector<Kind>{Kind::banner});
  EXPECT_EQ(stopped.items[0].banner,
            (HomeBanner{TrayState::stopped, "后台没有在运行",
                        "手机上会看到这台电脑离线。重新打开这个窗口会再试着启动。"}));
  ASSERT_EQ(ids(stopped), std::vector<std::int32_t>{402});
  // "打开日志" is 4 × 14 = 56 px wide, so the button keeps its least width of 96.
  EXPECT_EQ(stopped.buttons[0].rect, (PageRect{720 - 96, 18 + 21, 720, 18 + 21 + 30}));
  EXPECT_EQ(stopped.height, 18 + 72 + 16);
  EXPECT_EQ(HomePage::headerSummary(state, nullptr),
            std::pair(std::string("后台没有在运行"), Palette::grey));
  // Stopped with `kestro down`, reopening the window does not start it: the banner says how.
  state.stoppedOnPurpose = true;
  EXPECT_EQ(HomePage::layout(state, homeMeasure, 1).items[0].banner.detail,
            HomePage::stoppedOnPurposeDetail);
  state.stoppedOnPurpose = false;

  // A running daemon that gave no status shows the same way.
  state = running(true);
  state.status.reset();
  EXPECT_EQ(ids(HomePage::layout(state, homeMeasure, 1)), std::vector<std::int32_t>{402});

  state.startingDaemon = true;
  auto starting = HomePage::layout(state, homeMeasure, 1);
  ASSERT_EQ(kinds(starting), std::vector<Kind>{Kind::banner});
  EXPECT_EQ(starting.items[0].banner.robot, TrayState::connecting);
  EXPECT_EQ(starting.items[0].banner.title, "正在启动后台…");
  EXPECT_TRUE(starting.buttons.empty());
  EXPECT_EQ(HomePage::headerSummary(state, nullptr),
            std::pair(std::string("正在启动后台…"), std::uint32_t{0x1E8AE0}));
}

TEST(HomePageLayout, HeaderSummaryCountsPhonesAndTasks) {
  auto state = running(true);
  state.status->phones = 2;
  state.status->runningTasks = 1;
  auto color = [](const HostStatus &status) {
    return status.summary == "已连接" ? std::uint32_t{0x123456} : std::uint32_t{0};
  };
  EXPECT_EQ(HomePage::headerSummary(state, color),
            std::pair(std::string("已连接 · 2 台手机 · 1 个任务在跑"), std::uint32_t{0x123456}));
  state.status->runningTasks = 0;
  EXPECT_EQ(HomePage::headerSummary(state, color).first, "已连接 · 2 台手机");
  state.status->paired = false;
  state.status->runningTasks = 4;
  EXPECT_EQ(HomePage::headerSummary(state, color).first, "已连接 · 4 个任务在跑");
}

TEST(HomePageLayout, UnpairedBannerStandsAboveTheHeadingAndNoCardsGiveAParagraph) {
  auto page = HomePage::layout(running(false), homeMeasure, 1);
  EXPECT_EQ(kinds(page), (std::vector<Kind>{Kind::banner, Kind::header, Kind::text, Kind::text}));
  EXPECT_EQ(page.items[0].banner.robot, TrayState::attention);
  EXPECT_EQ(page.items[0].banner.title, "还没有配对手机");
  EXPECT_EQ(ids(page), std::vector<std::int32_t>{401});
  EXPECT_EQ(page.buttons[0].title, "配对手机…");
  EXPECT_EQ(page.items[1].text, "本机 Agent");
  EXPECT_EQ(page.items[1].rect, (PageRect{28, 106, 736, 128}));
  EXPECT_EQ(page.items[2].text, HomePage::noAgents);
  EXPECT_EQ(page.items[2].rect, (PageRect{28, 134, 736, 158}));
  EXPECT_EQ(page.items[3].text, HomePage::closingText);
  auto closing = homeMeasure.textHeight(HomePage::closingText, FontRole::small, 704);
  EXPECT_EQ(page.items[3].rect, (PageRect{28, 166, 732, 166 + closing}));
  EXPECT_EQ(page.height, 166 + closing + 20);

  auto paired = HomePage::layout(running(true), homeMeasure, 1);
  EXPECT_EQ(kinds(paired), (std::vector<Kind>{Kind::header, Kind::text, Kind::text}));
  EXPECT_EQ(paired.items[0].rect.top, 18);
}

// The first code shown and not scanned yet: the window says it waits, counts no phones, and
// leads back to the code (the pairing window may have been closed).
TEST(HomePageLayout, AnOfferWaitingForTheFirstPhoneLeadsBackToTheCode) {
  auto state = running(true);
  state.status->pairingStage = "awaitingClaim";
  state.status->summary = "等待手机扫码…";
  auto page = HomePage::layout(state, homeMeasure, 1);
  ASSERT_EQ(page.items[0].kind, Kind::banner);
  EXPECT_EQ(page.items[0].banner.title, "还在等第一台手机扫码");
  EXPECT_EQ(page.items[0].banner.robot, TrayState::connecting);
  ASSERT_EQ(ids(page), std::vector<std::int32_t>{401});
  EXPECT_EQ(page.buttons[0].title, "配对手机…");
  EXPECT_EQ(HomePage::headerSummary(state, nullptr).first, "等待手机扫码…");

  state.status->phones = 1;
  EXPECT_EQ(HomePage::headerSummary(state, nullptr).first, "等待手机扫码… · 1 台手机");
  EXPECT_TRUE(HomePage::layout(state, homeMeasure, 1).buttons.empty());
}

TEST(HomePageLayout, CardsStandInTwoColumnsWithTheirButtons) {
  auto acp = line("acp", true);
  acp.connectorId = "a";
  auto state = running(true, {line("claude", true), line("codex", true), acp});
  state.settings = HostSettings{};
  state.settings->claudeBinary = "/usr/bin/claude"; // hooks missing: Claude gets a note
  state.settings->codexBinary = "/usr/bin/codex";
  auto page = HomePage::layout(state, homeMeasure, 1);
  ASSERT_EQ(page.cards.size(), 3u);
  EXPECT_EQ(kinds(page),
            (std::vector<Kind>{Kind::header, Kind::card, Kind::card, Kind::card, Kind::text}));
  EXPECT_EQ(ids(page), (std::vector<std::int32_t>{1000, 1001, 1010, 1011, 1020}));

  // Column width (712 − 16) / 2 = 348; notes wrap at 348 − 32 = 316.
  auto noteHeight = [&](const std::string &note) {
    return 8 + homeMeasure.textHeight(note, FontRole::small, 316);
  };
  auto firstRow = 16 + 40 + 12 + noteHeight(*page.cards[0].note) + 30 + 16;
  // The first row grows with Claude's note; the second has none.
  auto secondRow = 16 + 40 + 12 + 30 + 16;
  EXPECT_FALSE(page.cards[2].note);
  EXPECT_EQ(page.items[1].rect, (PageRect{24, 46, 372, 46 + firstRow}));
  EXPECT_EQ(page.items[2].rect, (PageRect{388, 46, 736, 46 + firstRow}));
  auto third = 46 + firstRow + 16;
  EXPECT_EQ(page.items[3].rect, (PageRect{24, third, 372, third + secondRow}));
  EXPECT_EQ(page.items[3].card, 2u);
  EXPECT_EQ(page.items[4].rect.top, third + secondRow + 16);

  // Buttons sit on one line at the card's foot, each at least 96 wide, 8 apart.
  auto top = 46 + firstRow - 16 - 30;
  EXPECT_EQ(page.buttons[0].rect, (PageRect{40, top, 40 + 6 * 14 + 28, top + 30}));
  EXPECT_EQ(page.buttons[1].rect.left, 40 + 6 * 14 + 28 + 8);
  EXPECT_EQ(page.buttons[2].rect.left, 388 + 16);
  EXPECT_TRUE(page.buttons[0].enabled);

  state.busy = true;
  auto four = HomePage::layout(state, homeMeasure, 1);
  for (const auto &button : four.buttons) {
    EXPECT_FALSE(button.enabled);
  }
}

// A window cut to a narrow screen (1024 pixels at twice the scale leave about 504) keeps its
// banner, cards, buttons and paragraphs inside it; the designed width lays out as always.
TEST(HomePageLayout, ANarrowWindowKeepsThePageInside) {
  auto state = running(false, {line("claude", true), line("codex", true)});
  const auto designed = HomePage::layout(state, homeMeasure, 1);
  EXPECT_EQ(HomePage::layout(state, homeMeasure, 1, HomePage::clientWidth).items.back().rect,
            designed.items.back().rect);
  for (std::int32_t width : {504, 300}) {
    SCOPED_TRACE(width);
    const auto page = HomePage::layout(state, homeMeasure, 1, width);
    const std::int32_t right = std::max(width - 24, 24 + HomePage::narrowestContent);
    for (const auto &item : page.items) {
      EXPECT_LE(item.rect.right, right);
    }
    ASSERT_EQ(page.buttons.size(), 5u);
    for (const auto &button : page.buttons) {
      EXPECT_LE(button.rect.right, right);
    }
  }
}

// A banner in a narrow window (scale 2 on a 1280-pixel screen leaves about 620) grows with its
// detail's wrapped lines, as the window draws them, instead of cutting them; its button stays
// centred in it and the heading moves down below it.
TEST(HomePageLayout, ABannerGrowsWithItsWrappedDetail) {
  const auto state = running(false);
  const auto designed = HomePage::layout(state, homeMeasure, 1);
  ASSERT_EQ(designed.items[0].kind, Kind::banner);
  EXPECT_EQ(designed.items[0].rect.height(), 72);
  for (std::int32_t width : {620, 504, 300}) {
    SCOPED_TRACE(width);
    const auto page = HomePage::layout(state, homeMeasure, 1, width);
    const auto &banner = page.items[0];
    ASSERT_EQ(banner.kind, Kind::banner);
    // Where the window draws the detail: right of the icon, left of the button's room.
    const std::int32_t detailWidth = banner.rect.width() - 68 - 150;
    const std::int32_t lines =
        homeMeasure.textHeight(banner.banner.detail, FontRole::small, std::max(detailWidth, 80));
    EXPECT_GE(banner.rect.height() - 38 - 8, lines);
    ASSERT_EQ(page.buttons.size(), 1u);
    EXPECT_LE(std::abs((page.buttons[0].rect.top - banner.rect.top) -
                       (banner.rect.bottom - page.buttons[0].rect.bottom)),
              1);
    EXPECT_EQ(page.items[1].rect.top, banner.rect.bottom + 16);
  }
}

TEST(HomePageLayout, ThirdCardSecondButtonHasId1021) {
  // Only Claude and Codex cards have two buttons; a daemon listing Codex twice gives a third.
  auto page = HomePage::layout(
      running(true, {line("codex", false), line("claude", false), line("codex", true)}),
      homeMeasure, 1);
  ASSERT_EQ(page.cards.size(), 3u);
  EXPECT_EQ(ids(page), (std::vector<std::int32_t>{1000, 1001, 1010, 1011, 1020, 1021}));
  EXPECT_EQ(page.buttons[5].title, "在终端中打开");
  EXPECT_EQ(page.buttons[5].rect.top, page.buttons[4].rect.top);
  EXPECT_EQ(HomePage::cardCommand(2, 1), 1021);
  EXPECT_EQ(HomePage::cardButton(1021), (std::pair<std::size_t, std::size_t>{2, 1}));
  EXPECT_EQ(HomePage::cardButton(999), std::nullopt);
  EXPECT_EQ(HomePage::cardButton(402), std::nullopt);
}

// A button that gets the keyboard focus is scrolled into the view under the header (476 px of a
// 560 px client), as little as shows it with a margin of 12.
TEST(HomePageLayout, RevealScrollsTheLeastThatShowsAButton) {
  struct Case {
    std::int32_t scroll, top, bottom, expected;
  };
  for (auto [scroll, top, bottom, expected] : std::vector<Case>{{0, 100, 130, 0},
                                                                {0, 600, 630, 630 + 12 - 476},
                                                                {300, 400, 430, 300},
                                                                {300, 200, 230, 188},
                                                                {0, 980, 1010, 524},
                                                                {200, 5, 35, 0},
                                                                {0, 300, 1000, 288}}) {
    SCOPED_TRACE(std::to_string(scroll) + " " + std::to_string(top));
    EXPECT_EQ(HomePage::revealed(scroll, top, bottom, 1000, 560, 1), expected);
  }
}

TEST(HomePageLayout, WheelScrollsWithinThePage) {
  // A 1000 px page in a 560 px client: 476 px show under the header, the largest scroll is 524.
  EXPECT_EQ(HomePage::maxScroll(1000, 560, 1), 524);
  EXPECT_EQ(HomePage::maxScroll(300, 560, 1), 0);
  struct Case {
    std::int32_t scroll, delta, expected;
  };
  for (auto [scroll, delta, expected] : std::vector<Case>{{0, -120, 48},
                                                          {0, 120, 0},
                                                          {500, -120, 524},
                                                          {48, 120, 0},
                                                          {100, -60, 124},
                                                          {0, -1, 0},
                                                          {0, -1200, 480}}) {
    SCOPED_TRACE(std::to_string(scroll) + " " + std::to_string(delta));
    EXPECT_EQ(HomePage::wheeled(scroll, delta, 1000, 560, 1), expected);
  }
  // At 1.5 the header is 126 px and a notch 72.
  EXPECT_EQ(HomePage::maxScroll(1000, 840, 1.5), 1000 - (840 - 126));
  EXPECT_EQ(HomePage::wheeled(0, -120, 2000, 840, 1.5), 72);
  EXPECT_EQ(HomePage::gearRect(760, 1), (PageRect{700, 24, 736, 60}));
  EXPECT_EQ(HomePage::gearRect(1140, 1.5), (PageRect{1050, 36, 1104, 90}));
}

} // namespace
} // namespace kestro
