/*
 * Checks the settings window's layout, painting and page selection as plain functions: input
 * structs go in, rectangles, colours and texts come out, and no window is created. Rows grouped in
 * sections go through layoutPage, and the rect and textRight it gives each row are handed to
 * paintRow, so the two must agree on the same geometry. Sidebar entries and the choice between
 * real pages and placeholders are derived from one SettingsPageState, which the tests change step
 * by step. Items are looked up by position, so a section without a title puts its card at index 0
 * and its first row at index 1.
 */
#include <gtest/gtest.h>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"
#include "support/fakes/FakeTextMeasurer.hpp"

namespace kestro {
namespace {

using namespace SettingsPage;
using Kind = PageItem::Kind;

// Shared by the layout and painting tests. The expected numbers rest on 10 pixels per character,
// Chinese or Latin alike, and 16 pixels per detail line; a change to the fake's metrics shifts
// them.
const testing::FakeTextMeasurer settingsMeasure;

// Leaves the other fields at their defaults, so a test spells out just the properties it is about.
SettingsRow row(std::string title) {
  SettingsRow r;
  r.title = std::move(title);
  return r;
}

// Reduces a layout to its order of kinds, so the sequence can be checked apart from the geometry.
std::vector<Kind> kinds(const PageLayout &layout) {
  std::vector<Kind> out;
  for (const auto &item : layout.items) {
    out.push_back(item.kind);
  }
  return out;
}

TEST(SettingsLayout, CardsGoBeforeTheirRowsWithSeparatorsBetweenRows) {
  SettingsSection first{"手机", {row("a"), row("b"), row("c")}, "说明文字"};
  SettingsSection second{std::nullopt, {row("d")}, std::nullopt};
  auto layout = layoutPage({first, second}, settingsMeasure);
  // The expected value sits in its own parentheses because the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(kinds(layout),
            (std::vector<Kind>{Kind::header, Kind::card, Kind::row, Kind::separator, Kind::row,
                               Kind::separator, Kind::row, Kind::footnote, Kind::card, Kind::row}));
  const auto &items = layout.items;
  EXPECT_EQ(items[0].rect, (PageRect{240, 22, 792, 44}));
  // Separators add no height: the rows start at 46, 92 and 138, and the card ends at 46 + 138 =
  // 184. Each separator covers the first pixel line of the row below it.
  EXPECT_EQ(items[1].rect, (PageRect{236, 46, 792, 46 + 3 * 46}));
  EXPECT_EQ(items[2].rect, (PageRect{236, 46, 792, 92}));
  EXPECT_EQ(items[3].rect, (PageRect{250, 92, 778, 93}));
  // The footnote wraps in the column less 8 pixels: 4 characters, one line.
  EXPECT_EQ(items[7].rect, (PageRect{240, 184 + 6, 788, 184 + 6 + 16}));
  // The footnote takes 8 + 16 below the card and 18 follows every section, so the second card
  // starts at 226. The same 18 closes the page, giving a height of 290.
  const int secondTop = 184 + 8 + 16 + 18;
  EXPECT_EQ(items[8].rect, (PageRect{236, secondTop, 792, secondTop + 46}));
  EXPECT_EQ(layout.height, secondTop + 46 + 18);

  // With no sections just the top margin of 22 is left. A lone title below adds its 24 and the
  // section's 18, which makes 64.
  EXPECT_EQ(layoutPage({}, settingsMeasure).height, 22);
  // A section with a title and no rows has no card.
  auto bare = layoutPage({SettingsSection{"空", {}, std::nullopt}}, settingsMeasure);
  EXPECT_EQ(kinds(bare), std::vector<Kind>{Kind::header});
  EXPECT_EQ(bare.height, 22 + 24 + 18);
}

TEST(SettingsLayout, ControlsArePlacedRightToLeft) {
  auto r = row("开机启动");
  r.controls = {SettingsControl::button(242, "打开日志"),
                SettingsControl::button(243, "一二三四五六七"),
                SettingsControl::checkbox(212, true), SettingsControl::combo(222, {"1", "2"}, 1)};
  auto layout = layoutPage({SettingsSection{std::nullopt, {r}, std::nullopt}}, settingsMeasure);
  // Combo 96 wide at the right edge less 14, then 8 pixels apart: check box 20, a button of 7
  // characters 70 + 28, a short caption's button the minimum 84.
  ASSERT_EQ(layout.controls.size(), 4u);
  // The result lists controls from the right edge inwards, the reverse of r.controls: the combo
  // added last comes first and button 242 comes last.
  EXPECT_EQ(layout.controls[0].first.id, 222);
  // Each control is centred in the 46 pixel row by its own height: 28 leaves 9 above, the check
  // box's 20 leaves 13, a button's 30 leaves 8.
  EXPECT_EQ(layout.controls[0].second, (PageRect{682, 22 + 9, 778, 22 + 9 + 28}));
  EXPECT_EQ(layout.controls[1].second, (PageRect{654, 22 + 13, 674, 22 + 13 + 20}));
  EXPECT_EQ(layout.controls[2].second, (PageRect{548, 22 + 8, 646, 22 + 8 + 30}));
  EXPECT_EQ(layout.controls[3].first.id, 242);
  EXPECT_EQ(layout.controls[3].second, (PageRect{456, 22 + 8, 540, 22 + 8 + 30}));
  // The text stops 14 pixels before the leftmost control, at 442. Without controls, as checked
  // next, it runs to 20 pixels before the card's edge, at 772.
  EXPECT_EQ(layout.items[1].textRight, 456 - 8 - 6);

  EXPECT_EQ(layoutPage({SettingsSection{std::nullopt, {row("x")}, std::nullopt}}, settingsMeasure)
                .items[1]
                .textRight,
            792 - 20);
}

TEST(SettingsLayout, AValueTakesAtMostHalfTheColumn) {
  auto shortValue = row("版本");
  shortValue.value = "1.0.5";
  auto longValue = row("地址");
  longValue.value = std::string(27, 'v');
  auto layout = layoutPage({SettingsSection{std::nullopt, {shortValue, longValue}, std::nullopt}},
                           settingsMeasure);
  // Five characters take 50 and the gap before the value 10, so the title may run to 712. The 27
  // characters of the other row take 270, just under half of the 556 pixel column (278).
  EXPECT_EQ(layout.items[1].textRight, 772 - 10 - 50);
  EXPECT_EQ(layout.items[3].textRight, 772 - 10 - 270);

  // Painted right-aligned 14 pixels inside the card without controls, after the text with them.
  auto paint =
      paintRow(longValue, layout.items[3].rect, layout.items[3].textRight, settingsMeasure);
  EXPECT_EQ(paint.valueRect,
            (PageRect{792 - 14 - 270, layout.items[3].rect.top, 778, layout.items[3].rect.bottom}));
  EXPECT_EQ(paint.valueColor, SettingsColors::secondaryText);
  // Wider than half the column, it goes under the title instead.
  longValue.value = std::string(100, 'v');
  layout = layoutPage({SettingsSection{std::nullopt, {longValue}, std::nullopt}}, settingsMeasure);
  EXPECT_TRUE(layout.items[1].valueBelow);
  // The value no longer shares the title's line, so the title gets back the full width up to 772.
  EXPECT_EQ(layout.items[1].textRight, 772);
  // A link row's arrow stays at the row's end beside a title too long for the room.
  auto link = row(std::string(200, 'n'));
  link.value = "›";
  link.target = SettingsPane::phone("p1");
  layout = layoutPage({SettingsSection{std::nullopt, {link}, std::nullopt}}, settingsMeasure);
  EXPECT_FALSE(layout.items[1].valueBelow);
  EXPECT_LT(layout.items[1].textRight, 772 - 10);
  shortValue.controls = {SettingsControl::button(240, "检查")};
  shortValue.valueColor = SettingsColors::green;
  layout = layoutPage({SettingsSection{std::nullopt, {shortValue}, std::nullopt}}, settingsMeasure);
  paint = paintRow(shortValue, layout.items[1].rect, layout.items[1].textRight, settingsMeasure);
  // From the right: the button starts at 778 - 84 = 694, the text area ends 14 before it at 680,
  // and value and gap take 60 more, leaving 620. The value is then painted from 630 to 680,
  // against the controls and not the card's edge.
  const int textRight = 792 - 14 - 84 - 8 - 6 - 10 - 50;
  EXPECT_EQ(layout.items[1].textRight, textRight);
  EXPECT_EQ(paint.valueRect, (PageRect{textRight + 10, 22, textRight + 60, 22 + 46}));
  EXPECT_EQ(paint.valueColor, SettingsColors::green);
}

TEST(SettingsLayout, IconSizesAndRowHeights) {
  // One line of the table below; the name is printed on failure, since the loop would not
  // otherwise tell which row was wrong.
  struct Case {
    std::string name;
    SettingsRow row;
    int icon;
    int height;
  };
  auto tall = row("t");
  tall.tall = true;
  auto robot = row("r");
  robot.robot = TrayState::stopped;
  auto app = row("a");
  app.app = true;
  auto detailed = row("d");
  detailed.bold = true;
  // 100 characters in 772 − 288 = 484 pixels: 48 per line, 3 lines.
  detailed.detail = std::string(100, 'x');
  // The button is 450 + 28 = 478 wide and would start at 300. Less the 14 pixel gap, the text
  // would end at 286, before its own start at 288, so this row must take the stacked form.
  auto narrow = row("n");
  narrow.detail = std::string(20, 'x');
  narrow.controls = {SettingsControl::button(1, std::string(45, 'b'))};
  const std::vector<Case> cases{
      {"plain", row("p"), 26, 46},
      {"tall", tall, 36, 60},
      {"robot", robot, 48, 76},
      {"app", app, 48, 76},
      {"bold with detail", detailed, 26, 22 + 2 + 48 + 20},
      // Controls that leave the text less than 140 pixels stand on a line under it (10 apart),
      // and the detail takes the row's whole width.
      {"narrow", narrow, 26, 20 + 2 + 16 + 10 + 30 + 20},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(iconSize(c.row), c.icon) << c.name;
    auto layout =
        layoutPage({SettingsSection{std::nullopt, {c.row}, std::nullopt}}, settingsMeasure);
    // Heights are the larger of the row's minimum and its content: the bold row needs 22 + 2 + 48
    // + 20 = 92, well over 46, and the stacked one 98.
    EXPECT_EQ(layout.items[1].rect.height(), c.height) << c.name;
    auto paint = paintRow(c.row, layout.items[1].rect, layout.items[1].textRight, settingsMeasure);
    EXPECT_EQ(paint.iconRect.width(), c.icon) << c.name;
    EXPECT_EQ(paint.iconRect.left, 250) << c.name;
    // The title follows the icon's width: it starts at 288 for the 26 pixel icon, 298 for 36 and
    // 310 for 48.
    EXPECT_EQ(paint.titleRect.left, 250 + c.icon + 12) << c.name;
  }
}

TEST(SettingsLayout, RowPaintingColoursAndIcons) {
  auto warning = row("Relay 地址被环境变量固定");
  warning.detailColor = SettingsColors::orange;
  auto paint = paintRow(warning, {236, 22, 792, 68}, 772, settingsMeasure);
  // Without a detail the title itself takes detailColor. Once a detail is set further down, the
  // title returns to the primary colour and the detail carries the orange.
  EXPECT_EQ(paint.titleColor, SettingsColors::orange);
  EXPECT_EQ(paint.detailRect, std::nullopt);
  EXPECT_EQ(paint.titleRect, (PageRect{288, 22 + 13, 772, 22 + 33}));
  // Neither glyph nor letter: the square is still drawn, empty.
  EXPECT_EQ(paint.icon, RowPaint::Icon::square);
  EXPECT_EQ(paint.iconText, "");

  warning.detail = "详情";
  warning.dot = SettingsColors::green;
  warning.letter = "éclair";
  paint = paintRow(warning, {236, 22, 792, 80}, 772, settingsMeasure);
  EXPECT_EQ(paint.titleColor, SettingsColors::primaryText);
  EXPECT_EQ(paint.detailColor, SettingsColors::orange);
  // Title (20) and detail (2 + 16) are centred as one block of 38 in the 58 pixel row, so it
  // starts at 32. The 7 pixel dot ends at 295 and pushes the detail's left edge to 301.
  const int blockTop = 22 + (58 - (20 + 18)) / 2;
  EXPECT_EQ(paint.dotRect, (PageRect{288, blockTop + 22 + 5, 295, blockTop + 22 + 12}));
  EXPECT_EQ(paint.detailRect, (PageRect{301, blockTop + 22, 772, blockTop + 22 + 16}));
  // Just the first character is used, in upper case. "é" is two bytes in UTF-8, so taking or
  // converting a single byte would break it.
  EXPECT_EQ(paint.iconText, "É");
  EXPECT_EQ(paint.iconFont, FontRole::letter);

  // The letter is still set here, so this also checks that a glyph wins over a letter. The tall
  // row selects the large glyph font.
  warning.glyph = LayoutGlyph::phone;
  warning.tall = true;
  paint = paintRow(warning, {236, 22, 792, 82}, 772, settingsMeasure);
  EXPECT_EQ(paint.iconText, "\uF10B");
  EXPECT_EQ(paint.iconFont, FontRole::glyphLarge);
}

TEST(SettingsLayout, LinksAndTheVersionRow) {
  auto link = row("Codex");
  link.target = SettingsPane::connector("codex");
  auto version = row("版本");
  version.countsVersionTaps = true;
  auto layout = layoutPage({SettingsSection{"A", {link, version}, std::nullopt}}, settingsMeasure);
  // Stops the test before links[0] is read if the list is empty. The version row has no target, so
  // it is reported through versionRect and not as a link.
  ASSERT_EQ(layout.links.size(), 1u);
  EXPECT_EQ(layout.links[0].first, (PageRect{236, 46, 792, 92}));
  EXPECT_EQ(layout.links[0].second, SettingsPane::connector("codex"));
  EXPECT_EQ(layout.versionRect, (PageRect{236, 92, 792, 138}));
  for (const auto &item : layout.items) {
    EXPECT_GE(item.rect.left, contentLeft);
    EXPECT_LE(item.rect.right, contentRight);
  }
}

TEST(SettingsLayout, ItemsSinceCountsTheTrailingRowsAtOrBelow) {
  auto layout = layoutPage({SettingsSection{"A", {row("a"), row("b")}, "f"}}, settingsMeasure);
  // Works on a copy cut down to the header, row a at 46, the separator at 92 and row b at 92.
  auto items = layout.items;
  items.pop_back();               // the footnote
  items.erase(items.begin() + 1); // the card
  // Counting runs back from the end while an item's top is at or below the given position. From 93
  // even the last row starts too high, so the answer is 0.
  EXPECT_EQ(itemsSince(46, items), 3);
  EXPECT_EQ(itemsSince(92, items), 2);
  EXPECT_EQ(itemsSince(93, items), 0);
  EXPECT_EQ(itemsSince(0, items), 3) << "the header stops the count";
}

// Gives status a value, which the tests need before they write through state.status->; the
// optional must not be empty there.
SettingsPageState running() {
  SettingsPageState state;
  state.loaded = true;
  state.status = HostStatus();
  return state;
}

// The id is optional because some kinds stand alone, while several "acp" entries can exist and are
// told apart by it.
ConnectorStatus connector(std::string kind, std::optional<std::string> id, std::string name,
                          bool available, bool enabled, std::optional<std::string> health) {
  ConnectorStatus c;
  c.kind = std::move(kind);
  c.connectorId = std::move(id);
  c.name = std::move(name);
  c.available = available;
  c.enabled = enabled;
  c.health = std::move(health);
  return c;
}

// The five connectors cover the dot rules: no health reported counts as green, "degraded" is
// orange, "error" is red, and a disabled or unavailable connector has no dot whatever its health.
// Just the unavailable one is dimmed.
TEST(SettingsSidebar, ItemsFollowTheDaemonsConnectorsAndPhones) {
  auto state = running();
  state.status->connectors = {
      connector("codex", std::nullopt, "Codex", true, true, std::nullopt),
      connector("acp", "gemini", "gemini", true, true, "degraded"),
      connector("acp", "kimi", "Kimi", true, true, "error"),
      connector("claude", std::nullopt, "Claude Code", true, false, "ok"),
      connector("pi", std::nullopt, "Pi", false, true, std::nullopt),
  };
  PhoneInfo phone;
  phone.id = "p1";
  phone.name = "Pixel";
  state.phones = {phone};
  auto items = sidebarItems(state);
  ASSERT_EQ(items.size(), 10u); // phones hidden while unpaired
  EXPECT_EQ(items[0].pane, SettingsPane::general());
  EXPECT_EQ(items[1].kind, SidebarItem::Kind::header);
  EXPECT_EQ(items[2].pane, SettingsPane::connector("codex"));
  EXPECT_EQ(items[2].dot, SettingsColors::green);
  // An "acp" connector's pane key joins kind and id, while the others use the kind alone.
  EXPECT_EQ(items[3].pane, SettingsPane::connector("acp:gemini"));
  EXPECT_EQ(items[3].letter, "g");
  EXPECT_EQ(items[3].dot, SettingsColors::orange);
  EXPECT_EQ(items[4].dot, SettingsColors::red);
  EXPECT_EQ(items[5].dot, std::nullopt) << "disabled";
  EXPECT_FALSE(items[5].dimmed);
  EXPECT_EQ(items[6].dot, std::nullopt) << "unavailable";
  EXPECT_TRUE(items[6].dimmed);
  EXPECT_EQ(items[7].pane, SettingsPane::agents());
  EXPECT_EQ(items[8].kind, SidebarItem::Kind::gap);
  EXPECT_EQ(items[9].pane, SettingsPane::about());

  // Pairing adds two entries, a header and the phone, between the agents entry and the gap: 10
  // becomes 12.
  state.status->paired = true;
  items = sidebarItems(state);
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[8].title, "已配对设备");
  EXPECT_EQ(items[9].pane, SettingsPane::phone("p1"));
  EXPECT_EQ(items[9].glyph, LayoutGlyph::phone);

  // Without a status neither connectors nor phones are listed, even though state.phones still
  // holds one.
  state.status.reset();
  items = sidebarItems(state);
  EXPECT_EQ(items.size(), 3u);

  auto layout = sidebarLayout(sidebarItems(running()));
  // General, header, agents, gap, about.
  EXPECT_EQ(layout[0].second, (PageRect{10, 14, 202, 46}));
  // An entry is 32 high and followed by 2 pixels; the header (30) and the gap (10) are followed
  // directly by the next item. So the agents entry starts at 78, but the gap after it at 112.
  EXPECT_EQ(layout[1].second, (PageRect{10, 48, 202, 78}));
  EXPECT_EQ(layout[2].second, (PageRect{10, 78, 202, 110}));
  EXPECT_EQ(layout[3].second, (PageRect{10, 112, 202, 122}));
  EXPECT_EQ(layout[4].second, (PageRect{10, 122, 202, 154}));
}

TEST(SettingsPageChoice, PlaceholdersForLoadingStoppedAndGonePanes) {
  // Just two builders are filled in; the other panes visited here have to end in a placeholder
  // before a builder is needed.
  SettingsPaneBuilders builders;
  builders.about = [] { return std::vector<SettingsSection>{SettingsSection{"关于", {}, {}}}; };
  builders.phone = [](const PhoneInfo &phone) {
    return std::vector<SettingsSection>{SettingsSection{phone.name, {}, {}}};
  };
  SettingsPageState state;
  auto page = buildPage(state, builders);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].rows[0].title, "正在读取…");

  state.loaded = true;
  state.daemonRunning = false;
  page = buildPage(state, builders);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].rows[0].robot, TrayState::stopped);
  EXPECT_EQ(page[0].rows[0].controls, std::vector{SettingsControl::button(242, "打开日志")});
  // The about page stays reachable while the daemon is stopped: its sections follow the
  // placeholder, which then has no log button.
  state.pane = SettingsPane::about();
  page = buildPage(state, builders);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(page[0].rows[0].controls.empty());
  EXPECT_EQ(page[1].title, "关于");
  state.stoppedOnPurpose = true;
  EXPECT_NE(buildPage(state, builders)[0].rows[0].detail->find("kestro down"), std::string::npos);
  // stoppedOnPurpose is still true, so this also shows that starting takes precedence over it.
  state.startingDaemon = true;
  EXPECT_EQ(buildPage(state, builders)[0].rows[0].detail, "正在启动后台…");

  state = running();
  state.status->connectors = {connector("acp", "gemini", "Gemini", true, true, {})};
  // The key lacks the "acp:" prefix, so it matches no connector although one with the id "gemini"
  // is present.
  state.pane = SettingsPane::connector("gemini");
  page = buildPage(state, builders);
  EXPECT_EQ(page[0].rows[0].title, "这个 Agent 已经不在了");
  state.pane = SettingsPane::phone("gone");
  page = buildPage(state, builders);
  EXPECT_EQ(page[0].rows[0].title, "这台设备已不在配对中");
  EXPECT_EQ(page[0].rows[0].detail, "它可能已经被移除。");
  // No phone has scanned the first code yet: the way back to it.
  state.status->paired = true;
  state.status->pairingStage = "awaitingClaim";
  page = buildPage(state, builders);
  EXPECT_EQ(page[0].rows[0].detail, "还在等第一台手机扫码。");
  EXPECT_EQ(page[0].rows[0].controls, std::vector{SettingsControl::button(201, "配对手机…")});
  PhoneInfo phone;
  phone.id = "gone";
  phone.name = "Back";
  // The pairing stage is still "awaitingClaim", yet a phone found by its id wins over that
  // placeholder and goes to the builder.
  state.phones = {phone};
  EXPECT_EQ(buildPage(state, builders)[0].title, "Back");
}

} // namespace
} // namespace kestro

namespace kestro {
namespace {

// A child survives if both its id and its kind are still wanted. 212 matches and is in neither
// list; 240 changes from button to check box, so it is removed and created again; 999 is no longer
// placed and 222 is new.
TEST(SettingsControls, ChildrenAreKeptByIdAndKind) {
  const std::map<int, std::string> existing{{240, "button"}, {212, "checkbox"}, {999, "combo"}};
  const std::vector<std::pair<SettingsControl, PageRect>> placed{
      {SettingsControl::checkbox(240, false), {}},
      {SettingsControl::checkbox(212, true), {}},
      {SettingsControl::combo(222, {"1"}, 0), {}},
  };
  EXPECT_EQ(SettingsPage::controlChanges(existing, placed),
            (SettingsPage::ControlChanges{{240, 999}, {240, 222}}));
}

} // namespace
} // namespace kestro

namespace kestro {
namespace {

TEST(SettingsSidebar, EntriesPaintDimmedSquaresAndDots) {
  SidebarItem pi;
  pi.pane = SettingsPane::connector("pi");
  pi.title = "pi";
  pi.letter = "p";
  pi.dimmed = true;
  auto paint = SettingsPage::paintSidebarEntry(pi, {10, 78, 202, 110}, SettingsPane::general());
  EXPECT_FALSE(paint.selected);
  // The 20 pixel square sits 8 from the entry's left edge and is centred in its height of 32, 6
  // above and below; the text starts 10 after it.
  EXPECT_EQ(paint.squareRect, (PageRect{18, 84, 38, 104}));
  EXPECT_EQ(paint.squareColor, SettingsColors::dimmedIconSquare);
  // Capitalised when painted; the sidebar item itself keeps the letter as it was given.
  EXPECT_EQ(paint.squareText, "P");
  EXPECT_EQ(paint.textColor, SettingsColors::secondaryText);
  EXPECT_EQ(paint.textRect, (PageRect{48, 78, 196, 110}));
  EXPECT_EQ(paint.dotRect, std::nullopt);

  SidebarItem codex = pi;
  codex.pane = SettingsPane::connector("codex");
  codex.dimmed = false;
  codex.dot = SettingsColors::green;
  paint =
      SettingsPage::paintSidebarEntry(codex, {10, 78, 202, 110}, SettingsPane::connector("codex"));
  EXPECT_TRUE(paint.selected);
  EXPECT_EQ(paint.squareColor, SettingsColors::iconSquare);
  // A dot takes 16 pixels from the text, moving its right edge from 196 to 180. The dot is 7 wide
  // and ends 8 before the entry's edge, so a long name cannot run into it.
  EXPECT_EQ(paint.textRect, (PageRect{48, 78, 180, 110}));
  EXPECT_EQ(paint.dotRect, (PageRect{187, 91, 194, 98}));
  EXPECT_EQ(paint.dotColor, SettingsColors::green);
}

} // namespace
} // namespace kestro
