/*
 * Turns the settings window's state into geometry and colours, leaving the drawing itself to its
 * caller. buildPage picks the sections for the shown pane, layoutPage gives their rows and
 * controls rectangles, and paintRow works out the inside of one laid-out row; sidebarItems,
 * sidebarLayout and paintSidebarEntry do the same for the sidebar. The functions keep no state
 * between calls, so a page is rebuilt from scratch and controlChanges tells which existing
 * controls must go or be created. Layout and painting measure text separately, so they have to use
 * the same measurer, fonts and widths, or the text will not fit its row.
 */
#include "host_kit/desktop/settings/SettingsPage.hpp"

#include <algorithm>

#include <unicode/unistr.h>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "util/Text.hpp"

namespace kestro {

SettingsControl SettingsControl::button(int id, std::string caption, bool enabled) {
  SettingsControl control;
  control.id = id;
  control.kind = Kind::button;
  control.caption = std::move(caption);
  control.enabled = enabled;
  return control;
}

SettingsControl SettingsControl::checkbox(int id, bool checked, bool enabled) {
  SettingsControl control;
  control.id = id;
  control.kind = Kind::checkbox;
  control.checked = checked;
  control.enabled = enabled;
  return control;
}

SettingsControl SettingsControl::combo(int id, std::vector<std::string> choices, int selected,
                                       bool enabled) {
  SettingsControl control;
  control.id = id;
  control.kind = Kind::combo;
  control.choices = std::move(choices);
  control.selected = selected;
  control.enabled = enabled;
  return control;
}

// controlChanges compares these words with the ones recorded for existing controls, so a control
// whose word differs is listed for removal and creation again. They are string literals, so a view
// of one may outlive the control it came from.
std::string_view SettingsControl::kindName() const {
  switch (kind) {
  case Kind::button:
    return "button";
  case Kind::checkbox:
    return "checkbox";
  case Kind::combo:
    return "combo";
  }
  return "button";
}

namespace SettingsPage {

namespace {

SettingsSection single(SettingsRow row) {
  SettingsSection section;
  section.rows.push_back(std::move(row));
  return section;
}

// An empty builder yields no sections instead of the exception that calling an empty std::function
// would throw, so a pane without a builder shows an empty page.
template <typename F, typename... Args>
std::vector<SettingsSection> call(const F &builder, const Args &...args) {
  return builder ? builder(args...) : std::vector<SettingsSection>{};
}

// How far a detail stands right of the title when a dot precedes it.
constexpr int dotIndent = 13;

// paintRow chooses the title font by the same rule. If the two differ, layoutPage judges whether a
// value fits beside the title by a width that is not the drawn one.
FontRole titleFont(const SettingsRow &row) { return row.bold ? FontRole::title : FontRole::body; }

// The height of a value laid out under the text, wrapped to the text's width.
int valueBelowHeight(const SettingsRow &row, int width, const TextMeasurer &measure) {
  // The floor of 80 keeps the wrap width positive in very narrow rows. layoutPage and paintRow
  // both take the height from here, so the reserved space and the drawn rectangle agree.
  return measure.textHeight(row.value.value_or(""), FontRole::body, std::max(width, 80));
}

// The width a row's detail is wrapped to, measured as it is drawn: after the dot when the row
// has one.
int detailWidth(const SettingsRow &row, int textLeft, int textRight) {
  // With text from 100 to 400 the detail wraps at 300, or at 287 after a dot; from 100 to 170 the
  // floor gives 80 instead of 70.
  return std::max(textRight - textLeft - (row.dot ? dotIndent : 0), 80);
}

// Used both for the height of a separate line of controls, which is that of its tallest control,
// and for centring each control.
int controlHeight(const SettingsControl &control) {
  switch (control.kind) {
  case SettingsControl::Kind::button:
    return 30;
  case SettingsControl::Kind::combo:
    return 28;
  case SettingsControl::Kind::checkbox:
    return 20;
  }
  return 30;
}

} // namespace

// The checks run from the least known state to the most: nothing loaded, no daemon or status, then
// the pane itself. The pane holds just a key for a phone or connector, so it can outlast the thing
// it names; those cases end in a row saying so.
std::vector<SettingsSection> buildPage(const SettingsPageState &state,
                                       const SettingsPaneBuilders &builders) {
  // Tested before the pane is looked at, so even the about pane shows this row until loading is
  // done.
  if (!state.loaded) {
    SettingsRow row;
    row.title = "正在读取…";
    return {single(std::move(row))};
  }
  const bool about = state.pane.kind == SettingsPane::Kind::about;
  // The status is dereferenced after this block, so a missing one has to be caught here even when
  // the daemon counts as running.
  if (!state.daemonRunning || !state.status) {
    SettingsRow row;
    row.title = "Kestro";
    row.bold = true;
    row.tall = true;
    // A start in progress wins over a stop on purpose: with both flags set, the row says the
    // daemon is starting.
    if (state.startingDaemon) {
      row.robot = TrayState::connecting;
      row.detail = "正在启动后台…";
    } else {
      row.robot = TrayState::stopped;
      row.detail =
          state.stoppedOnPurpose
              ? "后台用 kestro down 停下了，手机上会看到这台电脑离线。托盘菜单里的「启动后台」"
                "或 kestro up 会再启动它。"
              : "后台没有在运行，手机上会看到这台电脑离线。重新打开这个窗口会再试着启动。";
      if (!about) {
        row.controls.push_back(SettingsControl::button(242, "打开日志"));
      }
    }
    std::vector<SettingsSection> sections{single(std::move(row))};
    // The about pane needs no status, so its own sections still follow the daemon row here.
    if (about) {
      auto more = call(builders.about);
      sections.insert(sections.end(), more.begin(), more.end());
    }
    return sections;
  }
  const HostStatus &status = *state.status;
  switch (state.pane.kind) {
  case SettingsPane::Kind::general:
    return call(builders.general, status);
  case SettingsPane::Kind::agents:
    return call(builders.agents, status);
  case SettingsPane::Kind::about:
    return call(builders.about);
  case SettingsPane::Kind::phone: {
    for (const auto &phone : state.phones) {
      if (phone.id == state.pane.key) {
        return call(builders.phone, phone);
      }
    }
    SettingsRow row;
    row.glyph = LayoutGlyph::phone;
    row.title = "这台设备已不在配对中";
    row.detail = "它可能已经被移除。";
    // Tested before the unpaired case, so when both hold, the first-phone text is shown and not
    // the last error.
    if (status.awaitingFirstPhone()) {
      row.detail = std::string(awaitingFirstPhoneText) + "。";
      row.controls.push_back(SettingsControl::button(201, "配对手机…"));
    } else if (!status.paired) {
      // This computer itself is no longer paired: the daemon's reason, and the way back.
      if (status.lastError) {
        // Without a recorded error the general text about a removed device stays.
        row.detail = *status.lastError;
      }
      row.controls.push_back(SettingsControl::button(201, "配对手机…"));
    }
    return {single(std::move(row))};
  }
  case SettingsPane::Kind::connector: {
    for (const auto &connector : status.connectors) {
      if (connector.key() == state.pane.key) {
        return call(builders.connector, connector);
      }
    }
    SettingsRow row;
    row.title = "这个 Agent 已经不在了";
    return {single(std::move(row))};
  }
  }
  // Each pane kind returns inside the switch; this covers a value outside the enum.
  return {};
}

// Without a status the list is just the general entry, the gap and the about entry. Connectors and
// phones appear once a status is there, and the phones' header is left out when there would be
// nothing under it.
std::vector<SidebarItem> sidebarItems(const SettingsPageState &state) {
  std::vector<SidebarItem> items;
  auto item = [](SettingsPane pane, std::string title, std::optional<char32_t> glyph) {
    SidebarItem entry;
    entry.pane = std::move(pane);
    entry.title = std::move(title);
    entry.glyph = std::move(glyph);
    return entry;
  };
  auto header = [](std::string title) {
    SidebarItem entry;
    entry.kind = SidebarItem::Kind::header;
    entry.title = std::move(title);
    return entry;
  };
  items.push_back(item(SettingsPane::general(), "通用", LayoutGlyph::settings));
  if (state.status) {
    items.push_back(header("本机 Agent"));
    std::vector<std::string> names;
    for (const auto &connector : state.status->connectors) {
      names.push_back(connector.name);
    }
    // A connector's letters depend on the other names, so the names are collected first. The
    // result runs parallel to the connectors and is read by the same index.
    const auto letters = initials(names);
    for (std::size_t i = 0; i < state.status->connectors.size(); ++i) {
      const auto &connector = state.status->connectors[i];
      SidebarItem entry = item(SettingsPane::connector(connector.key()), connector.name, {});
      entry.letter = letters[i];
      entry.dimmed = !connector.available;
      // An unavailable or disabled connector gets no dot. For the others a missing or unknown
      // health counts as green, and just "degraded" and "error" change the colour.
      if (connector.available && connector.enabled) {
        const std::string health = connector.health.value_or("");
        entry.dot = health == "degraded" ? SettingsColors::orange
                    : health == "error"  ? SettingsColors::red
                                         : SettingsColors::green;
      }
      items.push_back(std::move(entry));
    }
    items.push_back(item(SettingsPane::agents(), "添加 Agent", LayoutGlyph::add));
    if (state.status->paired && !state.phones.empty()) {
      items.push_back(header("已配对设备"));
      for (const auto &phone : state.phones) {
        items.push_back(item(SettingsPane::phone(phone.id), phone.name, LayoutGlyph::phone));
      }
    }
  }
  SidebarItem gap;
  gap.kind = SidebarItem::Kind::gap;
  items.push_back(std::move(gap));
  items.push_back(item(SettingsPane::about(), "关于", LayoutGlyph::info));
  return items;
}

// An entry is 32 high but moves y by 34, which leaves 2 pixels between neighbours; headers and
// gaps touch what follows. An entry, a header and another entry stand at 14 to 46, 48 to 78 and 78
// to 110.
std::vector<std::pair<SidebarItem, PageRect>> sidebarLayout(const std::vector<SidebarItem> &items) {
  std::vector<std::pair<SidebarItem, PageRect>> layout;
  int y = 14;
  for (const auto &item : items) {
    switch (item.kind) {
    case SidebarItem::Kind::header:
      layout.emplace_back(item, PageRect{10, y, 202, y + 30});
      y += 30;
      break;
    case SidebarItem::Kind::item:
      layout.emplace_back(item, PageRect{10, y, 202, y + 32});
      y += 34;
      break;
    case SidebarItem::Kind::gap:
      layout.emplace_back(item, PageRect{10, y, 202, y + 10});
      y += 10;
      break;
    }
  }
  return layout;
}

// Measured from the last rectangle's bottom, so the 2 pixels of spacing after a last entry are not
// counted. An entry, a gap and an entry end at 90, which gives a height of 104.
int sidebarHeight(const std::vector<SidebarItem> &items) {
  const auto layout = sidebarLayout(items);
  return layout.empty() ? 0 : layout.back().second.bottom + 14;
}

// A robot or app picture outranks the tall flag: the daemon row in buildPage sets both and gets
// 48. layoutPage and paintRow both start the text from this size.
int iconSize(const SettingsRow &row) { return row.robot || row.app ? 48 : row.tall ? 36 : 26; }

int controlWidth(const SettingsControl &control, const TextMeasurer &measure) {
  switch (control.kind) {
  case SettingsControl::Kind::checkbox:
    return 20;
  case SettingsControl::Kind::combo:
    return 96;
  case SettingsControl::Kind::button:
    // The caption gets 28 pixels of padding in total: a 70-pixel caption gives 98, while a
    // 40-pixel one is raised from 68 to 84.
    return std::max(84, measure.textWidth(control.caption, FontRole::body) + 28);
  }
  return 84;
}

// Counts back from the end of the list over the rows and separators at or below y, stopping at the
// first item of another kind or further up. layoutPage uses it to find where the current section's
// rows begin.
int itemsSince(int y, const std::vector<PageItem> &items) {
  int count = 0;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    const bool below =
        (item->kind == PageItem::Kind::separator || item->kind == PageItem::Kind::row) &&
        item->rect.top >= y;
    if (!below) {
      break;
    }
    ++count;
  }
  return count;
}

// At a width of 820 the column ends at its designed right edge, and at 720 it ends 100 pixels
// earlier; wider windows do not stretch it. std::clamp needs ordered bounds, so contentLeft +
// narrowestColumn must not exceed contentRight.
int contentRightFor(int width) {
  constexpr int margin = 820 - contentRight; // as in the window's designed 820-pixel width
  return std::clamp(width - margin, contentLeft + narrowestColumn, contentRight);
}

// One pass from top to bottom, with y as the running top edge. Each row is settled horizontally
// first, controls, then value, then text, because the width left for the text decides the height
// of its wrapped lines. The final height includes the 18 pixels after the last section.
PageLayout layoutPage(const std::vector<SettingsSection> &sections, const TextMeasurer &measure,
                      int right) {
  const int x0 = contentLeft;
  const int x1 = right;
  PageLayout layout;
  auto &items = layout.items;
  int y = 22;
  for (const auto &section : sections) {
    if (section.title) {
      PageItem header;
      header.kind = PageItem::Kind::header;
      header.text = *section.title;
      header.rect = {x0 + 4, y, x1, y + 22};
      items.push_back(std::move(header));
      y += 24;
    }
    const int cardTop = y;
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      const SettingsRow &row = section.rows[i];
      // The separator lies on the top pixel of the row that follows and does not move y, so it
      // adds nothing to the height.
      if (i >= 1) {
        PageItem separator;
        separator.kind = PageItem::Kind::separator;
        separator.rect = {x0 + 14, y, x1 - 14, y + 1};
        items.push_back(std::move(separator));
      }
      // Going from the last control to the first keeps their order on screen while aligning them
      // to the right. With x1 at 600, two 84-pixel buttons take 502 to 586 for the last and 410 to
      // 494 for the first, and the text may then reach 396.
      std::vector<std::pair<SettingsControl, int>> placed; // right to left, with their left
      int edge = x1 - 14;
      for (auto control = row.controls.rbegin(); control != row.controls.rend(); ++control) {
        const int left = edge - controlWidth(*control, measure);
        placed.emplace_back(*control, left);
        edge = left - 8;
      }
      int textRight = edge - 6;
      const int textLeft = x0 + 14 + iconSize(row) + 12;
      // Controls that would leave the text too narrow stand on a line of their own under it,
      // from the row's right edge.
      int controlsBelow = 0;
      // Just the vertical place of the controls changes here: their left edges stay as computed,
      // and the text gets the width back up to the row's inner edge.
      if (!row.controls.empty() && textRight - textLeft < narrowestRowText) {
        textRight = x1 - 14;
        for (const auto &control : row.controls) {
          controlsBelow = std::max(controlsBelow, controlHeight(control));
        }
      }
      bool valueBelow = false;
      if (row.value) {
        // A value stands beside the text when it fits in half the column and leaves the title
        // its whole width; otherwise it goes under the text, so that neither is cut off. A link
        // row's value is its arrow: it stays at the end of the row, and a long title is cut.
        const int valueWidth = measure.textWidth(*row.value, FontRole::body);
        // The 10 pixels separate text and value, and paintRow adds them back to find the value's
        // left edge. With textRight at 480 and a value 100 wide, the text ends at 370. In a
        // 500-pixel column a value of 300 exceeds the half, 250, and goes under the text unless
        // the row is a link.
        const int beside = textRight - 10 - std::min(valueWidth, (x1 - x0) / 2);
        const int titleWidth = measure.textWidth(row.title, titleFont(row));
        valueBelow = !row.target && (valueWidth > (x1 - x0) / 2 || beside - textLeft < titleWidth);
        if (!valueBelow) {
          textRight = beside;
        }
      }
      // Measured once controls and value have taken their share of textRight. Measured earlier, a
      // narrowed detail could wrap to more lines than the row has room for.
      const int detailHeight = row.detail
                                   ? measure.textHeight(*row.detail, FontRole::small,
                                                        detailWidth(row, textLeft, textRight))
                                   : 0;
      const int titleHeight = row.bold ? 22 : 20;
      int block = titleHeight + (detailHeight >= 1 ? 2 + detailHeight : 0);
      if (valueBelow) {
        block += 2 + valueBelowHeight(row, textRight - textLeft, measure);
      }
      if (controlsBelow > 0) {
        block += 10 + controlsBelow;
      }
      const int minimum = row.robot || row.app ? 76 : row.tall ? 60 : 46;
      // The 20 is the padding above and below the block together. A plain title with a 30-pixel
      // detail makes a block of 20 + 2 + 30 = 52 and a row of 72; the title alone would give 40
      // and is raised to 46.
      const int height = std::max(block + 20, minimum);
      PageItem item;
      item.kind = PageItem::Kind::row;
      item.row = row;
      item.rect = {x0, y, x1, y + height};
      // These three results travel with the item because paintRow needs them to repeat the same
      // arrangement.
      item.textRight = textRight;
      item.valueBelow = valueBelow;
      item.controlsBelow = controlsBelow;
      // Copied, not moved: the item's rectangle is still read below for the link and the version
      // row.
      items.push_back(item);
      for (const auto &[control, left] : placed) {
        const int width = controlWidth(control, measure);
        const int h = controlHeight(control);
        // Beside the text: centred in the row; under it: centred in their line at its foot.
        const int top = controlsBelow > 0
                            ? y + height - 10 - controlsBelow + (controlsBelow - h) / 2
                            : y + (height - h) / 2;
        layout.controls.emplace_back(control, PageRect{left, top, left + width, top + h});
      }
      if (row.target) {
        layout.links.emplace_back(item.rect, *row.target);
      }
      if (row.countsVersionTaps) {
        // If several rows count taps, the last one laid out is the one kept.
        layout.versionRect = item.rect;
      }
      y += height;
    }
    // The card's bottom is known just now, yet it has to come before its rows in the list, so that
    // painting in list order does not cover them. A section without rows gets no card, but its
    // title, footnote and trailing space remain.
    if (!section.rows.empty()) {
      PageItem card;
      card.kind = PageItem::Kind::card;
      card.rect = {x0, cardTop, x1, y};
      const auto at = items.end() - itemsSince(cardTop, items);
      items.insert(at, std::move(card));
    }
    if (section.footnote) {
      // The 8 pixels are the 4 taken off each side of the rectangle below, so the text is measured
      // at the width it is given.
      const int h = measure.textHeight(*section.footnote, FontRole::small, (x1 - x0) - 8);
      PageItem footnote;
      footnote.kind = PageItem::Kind::footnote;
      footnote.text = *section.footnote;
      footnote.rect = {x0 + 4, y + 6, x1 - 4, y + 6 + h};
      items.push_back(std::move(footnote));
      y += 8 + h;
    }
    y += 18;
  }
  layout.height = y;
  return layout;
}

// Compares controls by id and kind name; one that matches in both is in neither list and can be
// kept. An id whose kind changed, say from button to combo, is in both lists. Captions, choices,
// checked states and positions are not compared, so a change in those is not reported here.
ControlChanges controlChanges(const std::map<int, std::string> &existing,
                              const std::vector<std::pair<SettingsControl, PageRect>> &placed) {
  ControlChanges changes;
  std::map<int, std::string_view> wanted;
  for (const auto &[control, rect] : placed) {
    // emplace keeps the first kind when an id is placed twice.
    wanted.emplace(control.id, control.kindName());
  }
  for (const auto &[id, kind] : existing) {
    auto found = wanted.find(id);
    if (found == wanted.end() || found->second != kind) {
      changes.remove.push_back(id);
    }
  }
  for (const auto &[control, rect] : placed) {
    auto found = existing.find(control.id);
    if (found == existing.end() || found->second != control.kindName()) {
      changes.create.push_back(control.id);
    }
  }
  return changes;
}

// The rectangle, textRight, valueBelow and controlsBelow must come from the item layoutPage made
// for this same row. The heights are measured again here and not passed in, so other values would
// shift the text against the space reserved for it.
RowPaint paintRow(const SettingsRow &row, const PageRect &rect, int textRight,
                  const TextMeasurer &measure, bool valueBelow, int controlsBelow) {
  RowPaint paint;
  const int s = iconSize(row);
  const int iconTop = rect.top + (rect.height() - s) / 2;
  paint.iconRect = {rect.left + 14, iconTop, rect.left + 14 + s, iconTop + s};
  // The first picture present wins: app, robot, glyph, then letter. The first two set just the
  // kind of icon and leave its text empty.
  if (row.app) {
    paint.icon = RowPaint::Icon::app;
  } else if (row.robot) {
    paint.icon = RowPaint::Icon::robot;
  } else if (row.glyph) {
    paint.iconText = fontAwesomeText(*row.glyph);
    // The limit of 34 lies between the 26-pixel and 36-pixel icons, so tall rows get the large
    // font. The 48-pixel size does not get here, as those rows took a branch above.
    paint.iconFont = s >= 34 ? FontRole::glyphLarge : FontRole::glyph;
  } else if (row.letter) {
    paint.iconText = iconLetter(*row.letter);
    paint.iconFont = s >= 34 ? FontRole::title : FontRole::letter;
  }
  const int textLeft = paint.iconRect.right + 12;
  paint.titleFont = row.bold ? FontRole::title : FontRole::body;
  const int titleHeight = row.bold ? 22 : 20;
  const int detailHeight = row.detail ? measure.textHeight(*row.detail, FontRole::small,
                                                           detailWidth(row, textLeft, textRight))
                                      : 0;
  const int extra = detailHeight >= 1 ? detailHeight + 2 : 0;
  const int valueHeight =
      valueBelow && row.value ? valueBelowHeight(row, textRight - textLeft, measure) : 0;
  const int below = valueHeight >= 1 ? valueHeight + 2 : 0;
  // The text is centred in the row above its line of controls, when it has one.
  const int reserved = controlsBelow > 0 ? controlsBelow + 10 : 0;
  // In a 112-pixel row with 30-pixel controls below, 40 are reserved. A 20-pixel title and a
  // 30-pixel detail with its 2-pixel gap take 52, so the text starts (112 - 40 - 52) / 2 = 10
  // under the row's top and ends 10 above the controls.
  const int blockTop = rect.top + (rect.height() - reserved - (titleHeight + extra + below)) / 2;
  paint.titleRect = {textLeft, blockTop, textRight, blockTop + titleHeight};
  // The detail's colour falls to the title when there is no detail to carry it.
  paint.titleColor =
      row.detailColor && !row.detail ? *row.detailColor : SettingsColors::primaryText;
  if (row.detail) {
    const int y = blockTop + titleHeight + 2;
    int left = textLeft;
    if (row.dot) {
      // The dot is 7 pixels wide, so the indent of 13 leaves 6 between it and the detail.
      // detailWidth subtracts the same indent when measuring.
      paint.dotRect = PageRect{textLeft, y + 5, textLeft + 7, y + 12};
      left += dotIndent;
    }
    paint.detailRect = PageRect{left, y, textRight, y + detailHeight};
    paint.detailColor = row.detailColor.value_or(SettingsColors::secondaryText);
  }
  if (row.value && valueBelow) {
    const int y = blockTop + titleHeight + extra + 2;
    paint.valueRect = PageRect{textLeft, y, textRight, y + valueHeight};
    paint.valueWrapped = true;
    paint.valueColor = row.valueColor.value_or(SettingsColors::secondaryText);
  } else if (row.value) {
    // The same limit of half the width that layoutPage used when it set textRight for a value
    // beside the text.
    const int vw = std::min(measure.textWidth(*row.value, FontRole::body), rect.width() / 2);
    // Without controls the value ends at the row's inner edge. With controls it starts 10 after
    // the text, the gap layoutPage took off, which keeps it left of controls that stand on the
    // same line.
    paint.valueRect = row.controls.empty()
                          ? PageRect{rect.right - 14 - vw, rect.top, rect.right - 14, rect.bottom}
                          : PageRect{textRight + 10, rect.top, textRight + 10 + vw, rect.bottom};
    paint.valueColor = row.valueColor.value_or(SettingsColors::secondaryText);
  }
  return paint;
}

// A header gets just its text, and a gap returns with the defaults, so nothing is placed for it.
// The selection is found by comparing whole panes, so two phones are told apart by their keys.
SidebarPaint paintSidebarEntry(const SidebarItem &item, const PageRect &rect,
                               const SettingsPane &shown) {
  SidebarPaint paint;
  if (item.kind == SidebarItem::Kind::header) {
    paint.textRect = PageRect{rect.left + 8, rect.top + 8, rect.right, rect.bottom};
    paint.textFont = FontRole::caption;
    paint.textColor = SettingsColors::secondaryText;
    return paint;
  }
  if (item.kind == SidebarItem::Kind::gap) {
    return paint;
  }
  paint.selected = item.pane == shown;
  const int squareTop = rect.top + (rect.height() - 20) / 2;
  paint.squareRect = PageRect{rect.left + 8, squareTop, rect.left + 28, squareTop + 20};
  paint.squareColor = item.dimmed ? SettingsColors::dimmedIconSquare : SettingsColors::iconSquare;
  if (item.glyph) {
    paint.squareText = fontAwesomeText(*item.glyph);
    paint.squareFont = FontRole::glyph;
  } else if (item.letter) {
    paint.squareText = iconLetter(*item.letter);
    paint.squareFont = FontRole::letter;
  }
  // The text stops short of the dot: in an entry from 10 to 202 it ends at 180 and the dot covers
  // 187 to 194. Without a dot it may run to 196.
  paint.textRect =
      PageRect{rect.left + 28 + 10, rect.top, rect.right - (item.dot ? 22 : 6), rect.bottom};
  paint.textColor = item.dimmed ? SettingsColors::secondaryText : SettingsColors::primaryText;
  if (item.dot) {
    const int left = rect.right - 12 - 3;
    const int top = (rect.top + rect.bottom) / 2 - 3;
    paint.dotRect = PageRect{left, top, left + 7, top + 7};
    paint.dotColor = *item.dot;
  }
  return paint;
}

std::string firstCharacter(std::string_view text) { return text::prefix(text, 1); }

// Names sharing a first character, whatever its case, get two characters each, the others one.
// "Alpha", "apex" and "Beta" give "Al", "ap" and "B". The case is left as it is for iconLetter to
// raise, and names that share two characters still get equal letters.
std::vector<std::string> initials(const std::vector<std::string> &names) {
  // Each name's first character upper-cased once, and how many names share it.
  std::vector<std::string> firsts;
  std::map<std::string, int> counts;
  for (const auto &name : names) {
    firsts.push_back(upperCased(firstCharacter(name)));
    ++counts[firsts.back()];
  }
  std::vector<std::string> letters;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool shared = counts[firsts[i]] > 1;
    letters.push_back(shared ? text::prefix(names[i], 2) : firstCharacter(names[i]));
  }
  return letters;
}

// "ap" becomes "Ap" and "gamma" becomes "G". The rest is cut by the byte length of the first
// character before upper-casing, since the upper-case form can have a different length.
std::string iconLetter(std::string_view letter) {
  const std::string first = firstCharacter(letter);
  // Two letters are a pair of initials; anything longer is a name, shown by its first.
  const std::string rest =
      text::characterCount(letter) == 2 ? std::string(letter.substr(first.size())) : "";
  return upperCased(first) + rest;
}

// ICU works on whole characters, so letters outside ASCII are raised too, and the result can be
// longer than the input: "ß" becomes "SS". toUpper without an argument follows ICU's default
// locale. toUTF8String appends, which is why the output starts empty.
std::string upperCased(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toUpper();
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

} // namespace SettingsPage
} // namespace kestro
