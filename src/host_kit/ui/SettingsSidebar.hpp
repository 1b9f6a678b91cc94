#pragma once

// The settings window's sidebar: a child of the window that paints the panes' entries moved by
// its own scroll, takes the keyboard focus (shown as a ring around the shown pane's entry; Up,
// Down, Home and End walk the panes), and hands the wheel and clicks to the window's model. Its
// scroll bar shows while the entries are taller than the window.

#include <QScrollBar>
#include <QWidget>

#include "host_kit/ui/SettingsWindow.hpp"

namespace kestro {

class SettingsWindow::Sidebar : public QWidget {
public:
  explicit Sidebar(SettingsWindow &window);

  QScrollBar &bar() { return *bar_; }
  // The bar follows the entries' height and the sidebar's scroll.
  void follow();

protected:
  void paintEvent(QPaintEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;

private:
  SettingsWindow &window_;
  QScrollBar *bar_ = nullptr;
};

} // namespace kestro
