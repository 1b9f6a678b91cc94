/*
 * Computes the home page as plain rectangles, texts and command numbers, without drawing anything.
 * The layout runs a cursor down the page, from banner to heading, cards and closing text, and
 * returns early while there is no daemon status to show. The height it reports feeds the scroll
 * functions, which keep every offset between zero and the end of the content. Card buttons carry
 * numbers that can be turned back into a card and button index when clicked.
 */
#include "host_kit/desktop/home/HomePage.hpp"

#include <algorithm>

#include "host_kit/desktop/common/ColorRef.hpp"

namespace kestro::HomePage {
namespace {

// Binds the scale, so that p(24) reads as 24 design pixels scaled and rounded.
struct Metrics {
  double scale;
  std::int32_t operator()(double value) const { return px(value, scale); }
};

// Adds one banner at y and moves y past it and the gap below, so the caller can go on placing
// items from there.
void addBanner(HomePageLayout &page, const TextMeasurer &measure, const Metrics &p, std::int32_t &y,
               std::int32_t right, HomeBanner banner, std::optional<PlacedButton> button) {
  auto left = p(24);
  // The detail stands under the title, between the icon and the button's room, and wraps there:
  // a narrow window makes the banner taller, never cuts the detail's lines.
  const auto detailWidth = std::max<std::int32_t>(right - left - p(68) - p(150), p(80));
  // At scale 1 a detail 40 high gives 38 + 40 + 10 = 88, while one of up to 24 keeps the minimum
  // of 72. The detail must be measured before the banner is moved into the item.
  const auto height = std::max(
      p(72), p(38) + measure.textHeight(banner.detail, FontRole::small, detailWidth) + p(10));
  PageRect rect{left, y, right, y + height};
  page.items.push_back({HomePageItem::Kind::banner, rect, {}, std::move(banner), 0});
  if (button) {
    auto width = buttonWidth(measure, p.scale, button->title);
    auto top = rect.top + (height - p(30)) / 2;
    button->rect = {right - p(16) - width, top, right - p(16), top + p(30)};
    page.buttons.push_back(std::move(*button));
  }
  y += height + p(16);
}

} // namespace

std::int32_t buttonWidth(const TextMeasurer &measure, double scale, const std::string &title) {
  // At scale 1 a title 50 wide keeps the minimum of 96; one 90 wide gives 118.
  return std::max(px(96, scale), measure.textWidth(title, FontRole::body) + px(28, scale));
}

HomePageLayout layout(const HomePageState &state, const TextMeasurer &measure, double scale,
                      std::int32_t width) {
  Metrics p{scale};
  HomePageLayout page;
  auto left = p(24);
  auto right = p(736);
  if (width > 0) {
    // A width of zero or less keeps the full design, ending at 736. Otherwise the right edge
    // follows the window: 600 gives 576 at scale 1, unless the narrowest content needs more. The
    // clamp requires its lower bound not to exceed the upper, so narrowestContent must be at most
    // 712.
    right = std::clamp(width - p(24), left + p(narrowestContent), right);
  }
  std::int32_t y = p(18);

  if (!state.loaded) {
    page.items.push_back({HomePageItem::Kind::text, {left, y, right, y + p(24)}, reading, {}, 0});
    page.height = y + p(24);
    return page;
  }
  // A missing status is handled like a stopped daemon; the code after this block relies on that
  // when it dereferences the status.
  if (!state.daemonRunning || !state.status) {
    if (state.startingDaemon) {
      addBanner(page, measure, p, y, right, {TrayState::connecting, startingTitle, startingDetail},
                std::nullopt);
    } else {
      addBanner(page, measure, p, y, right,
                {TrayState::stopped, stoppedTitle,
                 state.stoppedOnPurpose ? stoppedOnPurposeDetail : stoppedDetail},
                PlacedButton{logCommand, "打开日志", true, {}});
    }
    page.height = y;
    return page;
  }

  if (!state.status->paired) {
    // When the pairing was ended (the relay revoked it), the daemon's reason is the title.
    addBanner(
        page, measure, p, y, right,
        {TrayState::attention, state.status->lastError.value_or(unpairedTitle), unpairedDetail},
        PlacedButton{pairCommand, "配对手机…", true, {}});
  } else if (state.status->awaitingFirstPhone()) {
    // The window is the way back to a code whose pairing window was closed before the scan.
    addBanner(page, measure, p, y, right,
              {TrayState::connecting, awaitingFirstPhoneText, awaitingPhoneDetail},
              PlacedButton{pairCommand, "配对手机…", true, {}});
  }
  page.items.push_back(
      {HomePageItem::Kind::header, {left + p(4), y, right, y + p(22)}, agentsHeading, {}, 0});
  y += p(28);

  page.cards = AgentLauncher::cards(*state.status, state.settings, state.apps);
  if (page.cards.empty()) {
    page.items.push_back(
        {HomePageItem::Kind::text, {left + p(4), y, right, y + p(24)}, noAgents, {}, 0});
    y += p(32);
  }

  auto gap = p(16);
  auto pad = p(16);
  auto columnWidth = (right - left - gap) / 2;
  // A page narrowed below its design stands its cards in one column once a card's buttons no
  // longer fit in half of it.
  std::int32_t widestButtons = 0;
  for (const auto &card : page.cards) {
    std::int32_t buttons = 0;
    for (std::size_t k = 0; k < card.buttons.size(); ++k) {
      buttons += (k > 0 ? p(8) : 0) + buttonWidth(measure, scale, card.buttons[k].title);
    }
    widestButtons = std::max(widestButtons, buttons);
  }
  // Three buttons of 96 with two gaps of 8 need 304. At scale 1 and full width a column offers 348
  // - 32 = 316, so two columns stay; with the right edge at 676 it offers only 286, and the cards
  // stack. The full design width keeps two columns in any case.
  const std::size_t perRow = right < p(736) && widestButtons > columnWidth - 2 * pad ? 1 : 2;
  if (perRow == 1) {
    columnWidth = right - left;
  }
  auto columnStep = columnWidth + gap;
  for (std::size_t row = 0; row * perRow < page.cards.size(); ++row) {
    auto first = row * perRow;
    auto last = std::min(first + perRow, page.cards.size());
    // The tallest note sets the height of the whole row, so neighbouring cards end level and their
    // buttons line up. At scale 1 a row without notes is 114 high; a note 30 high makes it 152.
    std::int32_t tallestNote = 0;
    for (auto index = first; index < last; ++index) {
      if (const auto &note = page.cards[index].note) {
        tallestNote = std::max(
            tallestNote, p(8) + measure.textHeight(*note, FontRole::small, columnWidth - 2 * pad));
      }
    }
    auto rowHeight = pad + p(40) + p(12) + tallestNote + p(30) + pad;
    for (auto index = first; index < last; ++index) {
      auto column = static_cast<std::int32_t>(index - first);
      PageRect rect{left + column * columnStep, y, left + column * columnStep + columnWidth,
                    y + rowHeight};
      // The item carries only the index, so page.cards must keep its order after this.
      page.items.push_back({HomePageItem::Kind::card, rect, {}, {}, index});
      auto x = rect.left + pad;
      auto top = rect.bottom - pad - p(30);
      const auto &buttons = page.cards[index].buttons;
      for (std::size_t k = 0; k < buttons.size(); ++k) {
        auto width = buttonWidth(measure, scale, buttons[k].title);
        // The number encodes card and button position; while the state is busy, card buttons are
        // placed but disabled.
        page.buttons.push_back({cardCommand(index, k),
                                buttons[k].title,
                                !state.busy,
                                {x, top, x + width, top + p(30)}});
        x += width + p(8);
      }
    }
    y += rowHeight + gap;
  }

  // Measured p(8) narrower than the page because the rectangle is inset by p(4) on both sides.
  auto closingHeight = measure.textHeight(closingText, FontRole::small, right - left - p(8));
  page.items.push_back({HomePageItem::Kind::text,
                        {left + p(4), y, right - p(4), y + closingHeight},
                        closingText,
                        {},
                        0});
  y += closingHeight + p(20);
  page.height = y;
  return page;
}

std::pair<std::string, std::uint32_t> headerSummary(const HomePageState &state,
                                                    const ConnectionColor &connectionColor) {
  if (!state.loaded) {
    return {reading, Palette::grey};
  }
  // Checks the states in the same order as the layout, so header and banner agree.
  if (!state.daemonRunning || !state.status) {
    if (state.startingDaemon) {
      return {startingTitle, Palette::orange};
    }
    return {stoppedTitle, Palette::grey};
  }
  const auto &status = *state.status;
  auto text = status.summary;
  // While the first offer waits, the summary speaks of the scan and the banner offers the code.
  if (status.hasPairedPhone()) {
    text += " · " + std::to_string(status.phones) + " 台手机";
  } else if (!status.paired && status.lastError) {
    text += " · " + *status.lastError; // why it is not paired (any more)
  }
  if (status.runningTasks > 0) {
    text += " · " + std::to_string(status.runningTasks) + " 个任务在跑";
  }
  // An empty colour function gives grey instead of being called.
  return {text, connectionColor ? connectionColor(status) : Palette::grey};
}

PageRect gearRect(std::int32_t width, double scale) {
  auto g = px(36, scale);
  // Centred in a band of 84: at scale 1 and width 760 the square spans 700 to 736 across and 24 to
  // 60 down.
  auto top = (px(84, scale) - g) / 2;
  return {width - px(24, scale) - g, top, width - px(24, scale), top + g};
}

std::int32_t maxScroll(std::int32_t contentHeight, std::int32_t clientHeight, double scale) {
  // Zero when the content fits below the header.
  return std::max(0, contentHeight - (clientHeight - px(headerHeight, scale)));
}

std::int32_t revealed(std::int32_t scroll, std::int32_t top, std::int32_t bottom,
                      std::int32_t contentHeight, std::int32_t clientHeight, double scale) {
  const std::int32_t view = clientHeight - px(headerHeight, scale);
  const std::int32_t margin = px(12, scale);
  // Scrolls down far enough to show the bottom edge, then back up if the top would be hidden, so
  // the top wins for an item taller than the view. With a view of 400 at scale 1, an item at 450
  // to 480 moves scroll 0 to 92, and one at 100 to 130 moves scroll 300 to 88.
  std::int32_t moved = std::max(scroll, bottom + margin - view);
  moved = std::min(moved, top - margin);
  return std::clamp(moved, 0, maxScroll(contentHeight, clientHeight, scale));
}

std::int32_t wheeled(std::int32_t scroll, std::int32_t delta, std::int32_t contentHeight,
                     std::int32_t clientHeight, double scale) {
  // A delta of 120 moves 48 design pixels, and a positive one moves towards the top. Multiplying
  // before dividing keeps partial steps: 30 gives 12 at scale 1.
  auto moved = scroll - delta * px(48, scale) / 120;
  return std::clamp(moved, 0, maxScroll(contentHeight, clientHeight, scale));
}

std::uint32_t toneColor(AgentCard::Tone tone) {
  switch (tone) {
  case AgentCard::Tone::ok:
    return Palette::green;
  case AgentCard::Tone::warning:
    return Palette::orange;
  case AgentCard::Tone::error:
    return Palette::red;
  case AgentCard::Tone::muted:
    break;
  }
  return Palette::grey;
}

std::int32_t cardCommand(std::size_t card, std::size_t button) {
  // Each card owns ten numbers, so card 2, button 1 is the first number plus 21. A button index
  // must stay below 10, or it would run into the next card's numbers.
  return firstCardCommand + static_cast<std::int32_t>(10 * card + button);
}

std::optional<std::pair<std::size_t, std::size_t>> cardButton(std::int32_t id) {
  if (id < firstCardCommand) {
    return std::nullopt;
  }
  // Reverses cardCommand by arithmetic alone: offset 21 gives card 2, button 1. The indexes are
  // not compared with the page, so callers must check that they exist.
  auto offset = static_cast<std::size_t>(id - firstCardCommand);
  return std::pair{offset / 10, offset % 10};
}

} // namespace kestro::HomePage
