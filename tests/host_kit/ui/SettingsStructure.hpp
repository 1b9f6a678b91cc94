/*
 * Turns an open settings window into JSON and checks it against a stored golden, so a test covers
 * a whole screen with one call. The sidebar and page rows are read from the window's model, while
 * the controls are read from the live widgets, which ties what was laid out to what Qt really
 * holds. The state is taken as it is at the call: a test first runs the event loop until the load
 * it wants has arrived.
 */
#pragma once

// The settings window as a comparable structure: its frame, the sidebar, the page's items and
// its child controls; the picture is saved beside the other screenshots.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <filesystem>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "support/Goldens.hpp"
#include "support/XSession.hpp"

namespace kestro::testing {

inline std::string hex(std::uint32_t colorRef) {
  return colorRefToQColor(colorRef).name().toStdString();
}

// Optional parts get a key only when set, so a plain row is just its title. The row's controls are
// not here: they are listed once for the whole page. Boldness and version tap counting are not
// recorded.
inline nlohmann::json rowJSON(const SettingsRow &row) {
  nlohmann::json json = {{"row", row.title}};
  if (row.detail) {
    json["detail"] = *row.detail;
  }
  if (row.value) {
    json["value"] = *row.value;
  }
  if (row.robot) {
    // Picked by the state's index, so the names must stay in the order of TrayState's values.
    static constexpr const char *states[] = {"connected", "connecting", "attention", "stopped"};
    json["robot"] = states[index(*row.robot)];
  }
  if (row.app) {
    json["app"] = true;
  }
  if (row.glyph) {
    json["glyph"] = fontAwesomeText(*row.glyph);
  }
  return json;
}

// The widget must not be null. One of another kind gets just the common keys below.
inline nlohmann::json controlJSON(QWidget *widget) {
  nlohmann::json json;
  if (auto *button = qobject_cast<QPushButton *>(widget)) {
    json["button"] = button->text().toStdString();
  } else if (auto *box = qobject_cast<QCheckBox *>(widget)) {
    json["checkBox"] = box->isChecked();
  } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
    // An explicit array keeps a combo box without entries as [] instead of null.
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < combo->count(); ++i) {
      entries.push_back(combo->itemText(i).toStdString());
    }
    json["comboBox"] = entries;
    json["current"] = combo->currentIndex();
  }
  json["enabled"] = widget->isEnabled();
  json["visible"] = widget->isVisible();
  const QRect g = widget->geometry();
  json["rect"] = {g.x(), g.y(), g.width(), g.height()};
  return json;
}

// What the window shows: its frame, the sidebar, the page's items and its child controls; the
// picture is saved beside the other screenshots.
inline nlohmann::json structure(SettingsWindow &window, const std::string &name) {
  auto &model = window.model();
  nlohmann::json json;
  json["title"] = window.windowTitle().toStdString();
  json["size"] = {window.width(), window.height()};
  json["maximisable"] = window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint);
  nlohmann::json sidebar = nlohmann::json::array();
  for (const auto &item : model.sidebar()) {
    switch (item.kind) {
    case SidebarItem::Kind::header:
      sidebar.push_back({{"header", item.title}});
      break;
    case SidebarItem::Kind::gap:
      sidebar.push_back("gap");
      break;
    case SidebarItem::Kind::item: {
      nlohmann::json entry = {{"item", item.title}};
      if (item.dot) {
        entry["dot"] = hex(*item.dot);
      }
      if (item.dimmed) {
        entry["dimmed"] = true;
      }
      // A pane that matches no entry leaves the sidebar without a selected one.
      if (item.pane == model.state().pane) {
        entry["selected"] = true;
      }
      sidebar.push_back(entry);
      break;
    }
    }
  }
  json["sidebar"] = sidebar;
  nlohmann::json page = nlohmann::json::array();
  for (const auto &item : model.layout().items) {
    switch (item.kind) {
    case PageItem::Kind::header:
      page.push_back({{"header", item.text}});
      break;
    case PageItem::Kind::card:
      page.push_back("card");
      break;
    case PageItem::Kind::separator:
      page.push_back("separator");
      break;
    case PageItem::Kind::row:
      page.push_back(rowJSON(item.row));
      break;
    case PageItem::Kind::footnote:
      page.push_back({{"footnote", item.text}});
      break;
    }
  }
  json["page"] = page;
  nlohmann::json controls = nlohmann::json::array();
  // The laid-out rect is not used: the entry carries the widget's own geometry, which moves as the
  // page scrolls.
  for (const auto &[control, rect] : model.layout().controls) {
    auto entry = controlJSON(window.control(control.id));
    entry["id"] = control.id;
    controls.push_back(entry);
  }
  json["controls"] = controls;
  const QPixmap picture = window.grab();
  // Device pixels, unlike the logical size above: at a scale of 1.5 a window of 820 x 600 gives
  // 1230 x 900.
  json["pixels"] = {picture.width(), picture.height()};
  // Saving does not create folders, so this comes first.
  std::filesystem::create_directories(screenshotFolder());
  picture.save(QString::fromStdString((screenshotFolder() / (name + ".png")).string()));
  return json;
}

// The picture is written before the comparison, so a mismatch still leaves one to look at. The
// name picks both the picture and the golden, so each screen needs its own.
inline void expectGolden(SettingsWindow &window, const std::string &name) {
  auto actual = structure(window, name);
  EXPECT_EQ(actual, golden("host_kit/ui/goldens/" + name + ".json", actual)) << name;
}

} // namespace kestro::testing
