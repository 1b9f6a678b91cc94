#pragma once

// The settings window's page model and layout: the records a pane is made of (sections of rows
// on white cards, rows with child controls), the sidebar of panes, the choice of the page for
// the window's state, and the layout that turns sections into positioned items and controls.
// Lengths are logical pixels of the window's fixed 820 × 600 client area; text is measured
// through the injected measurer, so tests lay pages out without a display.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/admin/HostSettings.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/desktop/common/PageRect.hpp"
#include "host_kit/desktop/common/SettingsPane.hpp"
#include "host_kit/desktop/common/TextMeasurer.hpp"
#include "host_kit/desktop/tray/TrayState.hpp"

namespace kestro {

// Colours as 0x00BBGGRR values (red in the low byte), the form the window pages are written in;
// the status and page colours are the windows' shared palette.
namespace SettingsColors {
inline constexpr std::uint32_t sidebarBackground = 0xEBEBEB;
inline constexpr std::uint32_t sidebarDivider = 0xE2E2E2;
inline constexpr std::uint32_t selection = 0xDADADA;
inline constexpr std::uint32_t iconSquare = 0x5F5049;
inline constexpr std::uint32_t dimmedIconSquare = 0xAEA7A4;
inline constexpr std::uint32_t primaryText = 0x1A1A1A;
inline constexpr std::uint32_t secondaryText = Palette::grey;
inline constexpr std::uint32_t white = 0xFFFFFF;
inline constexpr std::uint32_t green = Palette::green;
inline constexpr std::uint32_t orange = Palette::orange;
inline constexpr std::uint32_t red = Palette::red;
inline constexpr std::uint32_t pageBackground = Palette::page;
inline constexpr std::uint32_t cardBorder = Palette::cardBorder;
inline constexpr std::uint32_t separatorLine = 0xEEEEEE;
} // namespace SettingsColors

// A child control of a row; its id is also its command id.
struct SettingsControl {
  enum class Kind { button, checkbox, combo };

  int id = 0;
  Kind kind = Kind::button;
  std::string caption;              // button
  bool checked = false;             // check box
  std::vector<std::string> choices; // combo box
  int selected = 0;                 // combo box
  bool enabled = true;

  static SettingsControl button(int id, std::string caption, bool enabled = true);
  static SettingsControl checkbox(int id, bool checked, bool enabled = true);
  static SettingsControl combo(int id, std::vector<std::string> choices, int selected,
                               bool enabled = true);

  // "button", "checkbox" or "combo": a child of another kind under the same id is replaced.
  std::string_view kindName() const;
  bool operator==(const SettingsControl &) const = default;
};

struct SettingsRow {
  std::optional<char32_t> glyph;     // a layout symbol (LayoutGlyph), white on the square
  std::optional<std::string> letter; // drawn upper-cased when there is no glyph
  std::optional<TrayState> robot;    // the tray icon of that state instead of a square
  bool app = false;                  // the program's icon instead of a square
  std::string title;
  bool bold = false;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> detailColor; // without a detail it colours the title
  std::optional<std::uint32_t> dot;         // before the detail
  std::optional<std::string> value;
  std::optional<std::uint32_t> valueColor;
  std::vector<SettingsControl> controls; // in reading order
  std::optional<SettingsPane> target;    // a click on the row opens that pane
  bool tall = false;
  bool countsVersionTaps = false;

  bool operator==(const SettingsRow &) const = default;
};

struct SettingsSection {
  std::optional<std::string> title;
  std::vector<SettingsRow> rows;
  std::optional<std::string> footnote;

  bool operator==(const SettingsSection &) const = default;
};

// One laid-out element of a page, in page coordinates (before scrolling).
struct PageItem {
  enum class Kind { header, card, separator, row, footnote };

  Kind kind = Kind::row;
  PageRect rect;    // a separator: its line, 1 pixel high
  std::string text; // header and footnote
  SettingsRow row;
  int textRight = 0;       // row: where its text area ends
  bool valueBelow = false; // row: its value is too wide to stand beside the text, so it is a
                           // wrapped line under the title and detail
  int controlsBelow = 0;   // row: the height of a line of controls under its text, when beside
                           // it they would leave the text too narrow (a narrow window)

  bool operator==(const PageItem &) const = default;
};

struct PageLayout {
  std::vector<PageItem> items; // in painting order
  std::vector<std::pair<SettingsControl, PageRect>> controls;
  int height = 0;
  std::vector<std::pair<PageRect, SettingsPane>> links;
  std::optional<PageRect> versionRect;
};

struct SidebarItem {
  enum class Kind { header, item, gap };

  Kind kind = Kind::item;
  std::string title; // header and item
  SettingsPane pane;
  std::optional<char32_t> glyph; // a layout symbol (LayoutGlyph)
  std::optional<std::string> letter;
  std::optional<std::uint32_t> dot;
  bool dimmed = false;

  bool operator==(const SidebarItem &) const = default;
};

// Where the parts of one row are painted (page rectangles, like the row's).
struct RowPaint {
  enum class Icon { square, robot, app };

  Icon icon = Icon::square;
  PageRect iconRect;
  std::string iconText; // on a square: the drawn glyph, else the upper-cased letter, else empty
  FontRole iconFont = FontRole::glyph;
  PageRect titleRect;
  FontRole titleFont = FontRole::body;
  std::uint32_t titleColor = 0;
  std::optional<PageRect> dotRect;
  std::optional<PageRect> detailRect;
  std::uint32_t detailColor = 0;
  std::optional<PageRect> valueRect;
  bool valueWrapped = false; // the value is a wrapped line under the text
  std::uint32_t valueColor = 0;

  bool operator==(const RowPaint &) const = default;
};

// Where the parts of one sidebar entry are painted.
struct SidebarPaint {
  bool selected = false;            // a rounded selection behind the whole entry
  std::optional<PageRect> textRect; // header text or item title
  FontRole textFont = FontRole::body;
  std::uint32_t textColor = 0;
  std::optional<PageRect> squareRect;
  std::uint32_t squareColor = 0;
  std::string squareText; // the drawn glyph, else the upper-cased letter
  FontRole squareFont = FontRole::glyph;
  std::optional<PageRect> dotRect;
  std::uint32_t dotColor = 0;

  bool operator==(const SidebarPaint &) const = default;
};

// What the page depends on.
struct SettingsPageState {
  SettingsPane pane;
  std::optional<HostStatus> status;
  std::optional<HostSettings> settings;
  std::vector<PhoneInfo> phones;
  bool daemonRunning = true;
  bool loaded = false;
  bool startingDaemon = false;   // the tray is starting the daemon
  bool stoppedOnPurpose = false; // `kestro down` stopped it
};

// The pane builders of the individual pages; a missing one gives no sections.
struct SettingsPaneBuilders {
  std::function<std::vector<SettingsSection>(const HostStatus &)> general;
  std::function<std::vector<SettingsSection>(const HostStatus &)> agents;
  std::function<std::vector<SettingsSection>()> about;
  std::function<std::vector<SettingsSection>(const PhoneInfo &)> phone;
  std::function<std::vector<SettingsSection>(const ConnectorStatus &)> connector;
};

namespace SettingsPage {

inline constexpr int contentLeft = 236;
inline constexpr int contentRight = 792;
inline constexpr int sidebarWidth = 212;

std::vector<SettingsSection> buildPage(const SettingsPageState &state,
                                       const SettingsPaneBuilders &builders);

std::vector<SidebarItem> sidebarItems(const SettingsPageState &state);
std::vector<std::pair<SidebarItem, PageRect>> sidebarLayout(const std::vector<SidebarItem> &items);
// The height the sidebar's entries take, with the margin under the last one: the sidebar scrolls
// when the window is lower (many agents and phones).
int sidebarHeight(const std::vector<SidebarItem> &items);

// The page's column runs from `contentLeft` to `right` (`contentRight` in a window of its designed
// width; `contentRightFor` in a window cut to a narrower screen).
PageLayout layoutPage(const std::vector<SettingsSection> &sections, const TextMeasurer &measure,
                      int right = contentRight);
// The column's right edge in a window `width` wide: the designed margin from the window's right
// edge, never further right than `contentRight`, nor so far left that the column gets narrower
// than `narrowestColumn`.
inline constexpr int narrowestColumn = 240;
int contentRightFor(int width);

int controlWidth(const SettingsControl &control, const TextMeasurer &measure);
// How the child controls change for a layout: the ids whose child goes (no longer placed, or
// placed as another kind) and the ids that need a new child, in the placed order. The others
// are reused as they are.
struct ControlChanges {
  std::vector<int> remove;
  std::vector<int> create;
  bool operator==(const ControlChanges &) const = default;
};
ControlChanges controlChanges(const std::map<int, std::string> &existing,
                              const std::vector<std::pair<SettingsControl, PageRect>> &placed);

RowPaint paintRow(const SettingsRow &row, const PageRect &rect, int textRight,
                  const TextMeasurer &measure, bool valueBelow = false, int controlsBelow = 0);
// The narrowest a row's text may get beside its controls; narrower, they go under it.
inline constexpr int narrowestRowText = 140;
SidebarPaint paintSidebarEntry(const SidebarItem &item, const PageRect &rect,
                               const SettingsPane &shown);
// How many items at the end are separators or rows at or below a page y coordinate.
int itemsSince(int y, const std::vector<PageItem> &items);
// The icon size of a row: 48 with a robot or the app icon, 36 when tall, else 26.
int iconSize(const SettingsRow &row);

// The first character of a text (a whole grapheme), and that character upper-cased.
std::string firstCharacter(std::string_view text);
std::string upperCased(std::string_view text);
// The letters of agents shown side by side: each name's first character; where two names begin
// alike, their first two, so that "Claude Code" and "Codex" read "Cl" and "Co".
std::vector<std::string> initials(const std::vector<std::string> &names);
// The text drawn on an icon square for a row's or item's letter: its first character
// upper-cased, followed by the second of a pair of initials.
std::string iconLetter(std::string_view letter);

} // namespace SettingsPage
} // namespace kestro
