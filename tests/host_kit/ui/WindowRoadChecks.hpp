#pragma once

// What the window road asks of every window on the screen: each control can be brought whole
// into view by the mouse (the wheel) and reached by the keyboard (Tab), the settings sidebar's
// every pane by the wheel and a click and by the arrow keys, no button shows twice, the controls
// stay light under a dark theme, and the pairing window's QR code reads back from the screen.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QRDecoding.hpp"
#include "host_kit/ui/SettingsWindow.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

inline bool isControl(const QWidget &widget) {
  return qobject_cast<const QAbstractButton *>(&widget) || qobject_cast<const QComboBox *>(&widget);
}

inline std::string controlName(const QWidget &widget) {
  const auto *button = qobject_cast<const QAbstractButton *>(&widget);
  return button && !button->text().isEmpty() ? button->text().toStdString()
                                             : widget.metaObject()->className();
}

// Whether the whole widget shows: inside its window and not cut off by a parent (a page that
// scrolls it under a header or past the window's edge).
inline bool shownWhole(QWidget &widget) {
  return widget.isVisible() && widget.visibleRegion().boundingRect() == widget.rect();
}

inline std::map<QWidget *, std::string> visibleControls(QWidget &window) {
  std::map<QWidget *, std::string> controls;
  for (QWidget *child : window.findChildren<QWidget *>()) {
    if (isControl(*child) && child->isVisibleTo(&window)) {
      controls.emplace(child, controlName(*child));
    }
  }
  return controls;
}

inline void turnWheel(QWidget &target, int delta) {
  const QPointF at(target.width() / 2.0, target.height() / 2.0);
  QWheelEvent wheel(at, target.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&target, &wheel);
  QCoreApplication::processEvents();
}

inline void pressKey(QWidget &target, Qt::Key key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(&target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(&target, &release);
  QCoreApplication::processEvents();
}

// The window's buttons and dropdowns that never showed whole while its page was turned from top
// to bottom by the wheel.
inline std::vector<std::string> unreachableByMouse(QWidget &window) {
  auto *area = window.findChild<QScrollArea *>();
  QWidget *target = area ? area->viewport() : &window;
  for (int i = 0; i < 50; ++i) {
    turnWheel(*target, 120);
  }
  std::map<QWidget *, std::string> present;
  std::set<QWidget *> reached;
  QImage before;
  for (int step = 0; step < 200; ++step) {
    for (const auto &[child, name] : visibleControls(window)) {
      present.emplace(child, name);
      if (shownWhole(*child)) {
        reached.insert(child);
      }
    }
    const QImage now = window.grab().toImage();
    if (now == before) {
      break; // the page moves no further
    }
    before = now;
    turnWheel(*target, -120);
  }
  std::vector<std::string> missed;
  for (const auto &[child, name] : present) {
    if (!reached.contains(child)) {
      missed.push_back(name);
    }
  }
  return missed;
}

// The window's enabled controls that Tab, pressed round the window's focus chain, never brought
// to the focus shown whole.
inline std::vector<std::string> unreachableByKeyboard(QWidget &window) {
  std::map<QWidget *, std::string> wanted;
  for (const auto &[child, name] : visibleControls(window)) {
    if (child->isEnabled() && (child->focusPolicy() & Qt::TabFocus)) {
      wanted.emplace(child, name);
    }
  }
  std::set<QWidget *> reached;
  const std::size_t presses = 2 * wanted.size() + 8;
  for (std::size_t i = 0; i < presses; ++i) {
    QWidget *focus = window.focusWidget();
    pressKey(focus ? *focus : window, Qt::Key_Tab);
    QWidget *now = window.focusWidget();
    if (now && wanted.contains(now) && shownWhole(*now)) {
      reached.insert(now);
    }
  }
  std::vector<std::string> missed;
  for (const auto &[child, name] : visibleControls(window)) {
    if (wanted.contains(child) && !reached.contains(child)) {
      missed.push_back(name);
    }
  }
  return missed;
}

// The settings sidebar's panes that could not be opened by the mouse (its wheel turned until the
// entry showed whole, then a click on it) or by the keyboard (Home, then Down from entry to
// entry, each shown whole when selected).
inline std::vector<std::string> unreachableSidebarPanes(SettingsWindow &window) {
  std::vector<std::string> missed;
  QWidget &sidebar = window.sidebar();
  SettingsWindowModel &model = window.model();
  const auto inView = [&](const PageRect &rect) {
    const int top = rect.top - model.sidebarScroll();
    return top >= 0 && top + rect.height() <= sidebar.height();
  };
  std::vector<std::pair<SidebarItem, PageRect>> entries;
  for (const auto &entry : SettingsPage::sidebarLayout(model.sidebar())) {
    if (entry.first.kind == SidebarItem::Kind::item) {
      entries.push_back(entry);
    }
  }
  for (const auto &[item, rect] : entries) {
    for (int i = 0; i < 100 && model.sidebarScroll() > 0; ++i) {
      turnWheel(sidebar, 120);
    }
    for (int i = 0; i < 200 && !inView(rect); ++i) {
      turnWheel(sidebar, -120);
    }
    const QPointF at(rect.left + 40, rect.top - model.sidebarScroll() + rect.height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, sidebar.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&sidebar, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, sidebar.mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&sidebar, &release);
    QCoreApplication::processEvents();
    if (!inView(rect) || model.state().pane != item.pane) {
      missed.push_back("mouse: " + item.title);
    }
  }
  sidebar.setFocus(Qt::TabFocusReason);
  pressKey(sidebar, Qt::Key_Home);
  for (const auto &[item, rect] : entries) {
    if (model.state().pane != item.pane || !inView(rect)) {
      missed.push_back("keys: " + item.title);
    }
    pressKey(sidebar, Qt::Key_Down);
  }
  return missed;
}

// Push buttons with one caption that overlap (a control made twice).
inline std::vector<std::string> doubledButtons(QWidget &window) {
  std::vector<std::string> doubled;
  std::vector<QAbstractButton *> buttons;
  for (auto *button : window.findChildren<QAbstractButton *>()) {
    if (button->isVisibleTo(&window) && !button->text().isEmpty()) {
      buttons.push_back(button);
    }
  }
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    for (std::size_t j = i + 1; j < buttons.size(); ++j) {
      const QRect a(buttons[i]->mapTo(&window, QPoint(0, 0)), buttons[i]->size());
      const QRect b(buttons[j]->mapTo(&window, QPoint(0, 0)), buttons[j]->size());
      if (buttons[i]->text() == buttons[j]->text() && a.intersects(b)) {
        doubled.push_back(buttons[i]->text().toStdString());
      }
    }
  }
  return doubled;
}

// The mean lightness (0–255) of what the widget draws.
inline int meanLightness(QWidget &widget) {
  const QImage image = widget.grab().toImage();
  if (image.isNull() || image.width() * image.height() == 0) {
    return 255;
  }
  long long sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      sum += image.pixelColor(x, y).lightness();
    }
  }
  return static_cast<int>(sum / (static_cast<long long>(image.width()) * image.height()));
}

// The window's controls and scroll bars drawn dark on its light pages.
inline std::vector<std::string> darkControls(QWidget &window) {
  std::vector<std::string> dark;
  for (QWidget *child : window.findChildren<QWidget *>()) {
    const bool part = isControl(*child) || qobject_cast<QScrollBar *>(child);
    if (part && child->isVisibleTo(&window) && meanLightness(*child) < 150) {
      dark.push_back(controlName(*child) + " (" + std::to_string(meanLightness(*child)) + ")");
    }
  }
  return dark;
}

// The text of the one QR code zbarimg finds in the picture's rectangle `area`, or nothing.
inline std::optional<std::string> decodeQRIn(const std::filesystem::path &picture,
                                             const QRect &area) {
  const TempDir scratch("kestro-qr-screen");
  const auto file = scratch.path() / "cut.png";
  if (!QImage(QString::fromStdString(picture.string()))
           .copy(area)
           .save(QString::fromStdString(file.string()))) {
    return std::nullopt;
  }
  return decodeQRFile(file);
}

} // namespace kestro::testing
