/*
 * Flattens a window's widget tree into one JSON list, describing each visible descendant by the
 * first kind it matches; widgets of other kinds add no item, though their children are still
 * visited.
 */
#include "host_kit/ui/WidgetStructure.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

namespace kestro {

namespace {

std::string text(const QString &value) { return value.toStdString(); }

} // namespace

nlohmann::json describeWindow(const QWidget &window) {
  nlohmann::json items = nlohmann::json::array();
  for (const QWidget *child : window.findChildren<QWidget *>()) {
    // Judged relative to the window, so a window not yet shown still lists its children, while one
    // inside a hidden container is skipped.
    if (!child->isVisibleTo(&window)) {
      continue;
    }
    // A QCheckBox is also a QAbstractButton: tested later, it would lose its checked state.
    if (const auto *check = qobject_cast<const QCheckBox *>(child)) {
      items.push_back({{"checkBox", text(check->text())}, {"checked", check->isChecked()}});
    } else if (const auto *button = qobject_cast<const QAbstractButton *>(child)) {
      items.push_back({{"button", text(button->text())}});
    } else if (const auto *combo = qobject_cast<const QComboBox *>(child)) {
      nlohmann::json entries = nlohmann::json::array();
      for (int i = 0; i < combo->count(); ++i) {
        entries.push_back(text(combo->itemText(i)));
      }
      items.push_back({{"comboBox", entries}, {"current", combo->currentIndex()}});
    } else if (const auto *label = qobject_cast<const QLabel *>(child)) {
      if (!label->text().isEmpty()) {
        items.push_back({{"label", text(label->text())}});
      } else if (label->pixmap().isNull() == false) {
        // Counted in the pixmap's own pixels: 32 logical at ratio 2 gives 64.
        items.push_back({{"picture", label->pixmap().size().width()}});
      }
    }
  }
  return {{"title", text(window.windowTitle())},
          {"width", window.width()},
          {"height", window.height()},
          {"items", items}};
}

} // namespace kestro
