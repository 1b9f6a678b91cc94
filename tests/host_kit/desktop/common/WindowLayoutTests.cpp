// What keeps the windows readable: where they open, how their texts break and make room, and how
// they tell agents and a lost pairing apart.
#include <gtest/gtest.h>

#include "host_kit/desktop/common/TextWrap.hpp"
#include "host_kit/desktop/common/WindowPlacement.hpp"
#include "host_kit/desktop/home/HomePage.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

const testing::FakeTextMeasurer layoutMeasure;

TEST(WindowPlacement, CentredInTheAvailableAreaAndNeverBeyondIt) {
  // 1280 × 800 with a 32-pixel panel at the bottom.
  const PageRect available{0, 0, 1280, 768};
  const FrameMargins frame{4, 32, 4, 4};
  struct Case {
    const char *name;
    PageRect area;
    int width, height;
    PlacedPoint expected;
  };
  const Case cases[] = {
      {"home fits, centred", available, 760, 560, {(1280 - 768) / 2 + 4, (768 - 596) / 2 + 32}},
      {"taller than the area: title bar at the top",
       available,
       760,
       840,
       {(1280 - 768) / 2 + 4, 32}},
      {"wider than the area: left edge inside",
       {0, 0, 640, 480},
       820,
       400,
       {4, (480 - 436) / 2 + 32}},
      {"a second screen with a panel on top",
       {1280, 28, 2560, 1024},
       440,
       600,
       {1280 + (1280 - 448) / 2 + 4, 28 + (996 - 636) / 2 + 32}},
  };
  for (const auto &c : cases) {
    const auto at = placeWindow(c.area, c.width, c.height, frame);
    EXPECT_EQ(at, c.expected) << c.name;
    EXPECT_GE(at.y - frame.top, c.area.top) << c.name;
    EXPECT_GE(at.x - frame.left, c.area.left) << c.name;
    if (c.height + frame.top + frame.bottom <= c.area.height()) {
      EXPECT_LE(at.y + c.height + frame.bottom, c.area.bottom) << c.name;
    }
  }
}

// Ten pixels a character: a line of 40 pixels holds four.
int width(std::string_view line) { return layoutMeasure.textWidth(line, FontRole::body); }

TEST(TextWrap, LinesBreakBetweenWordsAndKeepPunctuationWithItsWord) {
  // The copied-link headline: "粘贴" is one word and stays on one line.
  const std::string copied =
      "配对链接已复制：发到手机上后在 Kestro app 里粘贴（链接里带着密钥，别发给别人）";
  for (int room = 120; room <= 400; room += 10) {
    const auto lines = wrapWords(copied, room, width);
    std::string rejoined;
    for (const auto &line : lines) {
      EXPECT_EQ(line.find("粘") != std::string::npos, line.find("贴") != std::string::npos)
          << room << ": " << line;
      EXPECT_FALSE(line.rfind("，", 0) == 0 || line.rfind("）", 0) == 0 || line.rfind("：", 0) == 0)
          << room << " starts with a closing mark: " << line;
      EXPECT_FALSE(line.size() >= 3 && line.substr(line.size() - 3) == "（")
          << room << " ends with an opening mark: " << line;
      rejoined += line;
    }
    const auto blanksDropped = [](std::string line) {
      std::erase(line, ' ');
      return line;
    };
    EXPECT_EQ(blanksDropped(rejoined), blanksDropped(copied)) << "only blanks at breaks may go";
  }
  // What fits stays one line; line feeds are kept.
  EXPECT_EQ(wrapWords("在手机上打开 Kestro", 400, width),
            std::vector<std::string>{"在手机上打开 Kestro"});
  EXPECT_EQ(wrapWords("一行\n两行", 400, width), (std::vector<std::string>{"一行", "两行"}));
}

TEST(AgentLetters, NamesThatBeginAlikeGetTwoLetters) {
  EXPECT_EQ(SettingsPage::initials({"Claude Code", "Codex", "Hermes", "pi"}),
            (std::vector<std::string>{"Cl", "Co", "H", "p"}));
  EXPECT_EQ(SettingsPage::iconLetter("Cl"), "Cl");
  EXPECT_EQ(SettingsPage::iconLetter("pi"), "Pi");
  EXPECT_EQ(SettingsPage::iconLetter("智"), "智");
}

// A value too wide to stand beside the title goes under it, whole, and the row grows.
TEST(SettingsLayout, AWideValueGoesUnderTheTextInsteadOfCuttingIt) {
  SettingsRow host;
  host.title = "Kestro";
  host.bold = true;
  host.tall = true;
  host.detail = "已连接";
  host.value = "本机 agent- · 1 台手机 · 组密钥指纹 672f3a1b";
  host.controls = {SettingsControl::button(201, "再配一台手机…")};
  const auto layout = SettingsPage::layoutPage({SettingsSection{{}, {host}, {}}}, layoutMeasure);
  const PageItem &row = layout.items[1];
  ASSERT_EQ(row.kind, PageItem::Kind::row);
  EXPECT_TRUE(row.valueBelow);
  const int textLeft = 236 + 14 + 36 + 12;
  const auto paint = SettingsPage::paintRow(host, row.rect, row.textRight, layoutMeasure, true);
  EXPECT_GE(paint.titleRect.width(), layoutMeasure.textWidth("Kestro", FontRole::title));
  ASSERT_TRUE(paint.valueRect);
  EXPECT_TRUE(paint.valueWrapped);
  EXPECT_EQ(paint.valueRect->left, textLeft);
  EXPECT_EQ(paint.valueRect->height(),
            layoutMeasure.textHeight(*host.value, FontRole::body, row.textRight - textLeft));
  EXPECT_LE(paint.valueRect->bottom, row.rect.bottom);
  EXPECT_GE(paint.valueRect->top, paint.detailRect->bottom);

  // A short value keeps its place beside the title.
  host.value = "1.0.5";
  const auto beside = SettingsPage::layoutPage({SettingsSection{{}, {host}, {}}}, layoutMeasure);
  EXPECT_FALSE(beside.items[1].valueBelow);
}

// A row's detail after a dot is drawn 13 pixels right of the title: it is measured at the width
// it is drawn in, so a detail that fits one line only at the title's width gets its second line.
TEST(SettingsLayout, ADottedDetailIsMeasuredAtTheWidthItIsDrawnIn) {
  for (const bool dotted : {false, true}) {
    SCOPED_TRACE(dotted);
    SettingsRow host;
    host.title = "Kestro";
    host.bold = true;
    host.tall = true;
    host.controls = {SettingsControl::button(201, "配对手机…")};
    if (dotted) {
      host.dot = 0x00FF00;
    }
    // As many cells as fit the text's width (the widest one-line detail without a dot).
    const auto plain = SettingsPage::layoutPage({SettingsSection{{}, {host}, {}}}, layoutMeasure);
    const int textLeft = 236 + 14 + 36 + 12;
    const int cells = (plain.items[1].textRight - textLeft) / 10;
    host.detail = std::string(static_cast<std::size_t>(cells), 'x');
    const auto layout = SettingsPage::layoutPage({SettingsSection{{}, {host}, {}}}, layoutMeasure);
    const PageItem &row = layout.items[1];
    const auto paint = SettingsPage::paintRow(host, row.rect, row.textRight, layoutMeasure);
    ASSERT_TRUE(paint.detailRect);
    EXPECT_EQ(paint.detailRect->height(),
              layoutMeasure.textHeight(*host.detail, FontRole::small, paint.detailRect->width()));
    EXPECT_EQ(paint.detailRect->height(), dotted ? 32 : 16) << "lines of 16";
    EXPECT_LE(paint.detailRect->bottom, row.rect.bottom);
  }
}

// In a column so narrow (a window cut to a small screen at a large scale) that a row's button
// would leave its text a sliver, the button stands under the text, which keeps the row's width.
TEST(SettingsLayout, ControlsGoUnderTheTextWhenBesideItTheyLeaveItTooNarrow) {
  SettingsRow terminal;
  terminal.title = "Claude Code";
  terminal.detail = "终端：npm install -g @anthropic-ai/claude-code";
  terminal.controls = {SettingsControl::button(301, "复制命令"),
                       SettingsControl::button(302, "打开")};
  for (const int right : {SettingsPage::contentRight, SettingsPage::contentRightFor(500)}) {
    SCOPED_TRACE(right);
    const auto layout =
        SettingsPage::layoutPage({SettingsSection{{}, {terminal}, {}}}, layoutMeasure, right);
    const PageItem &row = layout.items[1];
    const auto paint = SettingsPage::paintRow(terminal, row.rect, row.textRight, layoutMeasure,
                                              row.valueBelow, row.controlsBelow);
    ASSERT_TRUE(paint.detailRect);
    EXPECT_EQ(
        paint.detailRect->height(),
        layoutMeasure.textHeight(*terminal.detail, FontRole::small, paint.detailRect->width()));
    ASSERT_EQ(layout.controls.size(), 2u);
    for (const auto &[control, rect] : layout.controls) {
      EXPECT_LE(rect.right, right - 14);
      EXPECT_LE(rect.bottom, row.rect.bottom);
      if (row.controlsBelow > 0) {
        EXPECT_GE(rect.top, paint.detailRect->bottom) << "under the text";
      } else {
        EXPECT_GE(rect.left, row.textRight) << "beside the text";
      }
    }
    EXPECT_EQ(row.controlsBelow > 0, right < SettingsPage::contentRight);
  }
}

HostStatus revoked() {
  HostStatus status;
  status.paired = false;
  status.summary = "未配对";
  status.lastError = "配对已被撤销，请重新配对";
  return status;
}

// After the relay revoked the pairing, the windows say so and offer the way back.
TEST(RevokedPairing, TheWindowsSayWhyAndOfferToPairAgain) {
  HomePageState home;
  home.loaded = true;
  home.status = revoked();
  const auto page = HomePage::layout(home, layoutMeasure, 1);
  ASSERT_EQ(page.items[0].kind, HomePageItem::Kind::banner);
  EXPECT_EQ(page.items[0].banner.title, "配对已被撤销，请重新配对");
  ASSERT_FALSE(page.buttons.empty());
  EXPECT_EQ(page.buttons[0].title, "配对手机…");
  EXPECT_EQ(HomePage::headerSummary(home, {}).first, "未配对 · 配对已被撤销，请重新配对");

  SettingsPageState settings;
  settings.loaded = true;
  settings.status = revoked();
  settings.pane = SettingsPane::phone("p1");
  const auto sections = SettingsPage::buildPage(settings, {});
  ASSERT_EQ(sections.size(), 1u);
  const SettingsRow &row = sections[0].rows[0];
  EXPECT_EQ(row.title, "这台设备已不在配对中");
  EXPECT_EQ(row.detail, "配对已被撤销，请重新配对");
  EXPECT_EQ(row.controls, std::vector{SettingsControl::button(201, "配对手机…")});
}

} // namespace
} // namespace kestro
