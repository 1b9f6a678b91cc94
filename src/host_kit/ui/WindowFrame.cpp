#include "host_kit/ui/WindowFrame.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

#include "host_kit/desktop/common/WindowPlacement.hpp"

namespace kestro {

namespace {

// A title bar and thin borders, for a window whose frame the window manager has not told yet.
constexpr FrameMargins assumedFrame{4, 32, 4, 4};

} // namespace

void placeOnScreen(QWidget &window) {
  QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) {
    screen = QGuiApplication::primaryScreen();
  }
  if (!screen) {
    return;
  }
  const QRect area = screen->availableGeometry();
  FrameMargins frame = assumedFrame;
  const QRect outer = window.frameGeometry();
  const QRect inner = window.geometry();
  if (window.testAttribute(Qt::WA_WState_Created) && outer != inner) {
    frame = {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
             outer.bottom() - inner.bottom()};
  }
  const PlacedPoint at =
      placeWindow({area.left(), area.top(), area.left() + area.width(), area.top() + area.height()},
                  window.width(), window.height(), frame);
  // A top-level window's position is its frame's.
  window.move(at.x - frame.left, at.y - frame.top);
}

void addCloseKeys(QWidget &window) {
  auto close = [&window] { window.close(); };
  for (const QKeySequence &keys :
       {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)}) {
    QObject::connect(new QShortcut(keys, &window), &QShortcut::activated, &window, close);
  }
}

} // namespace kestro
