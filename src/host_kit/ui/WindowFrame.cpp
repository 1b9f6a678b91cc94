#include "host_kit/ui/WindowFrame.hpp"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <QWindow>
#include <cmath>

#include "host_kit/desktop/common/WindowPlacement.hpp"

namespace kestro {

namespace {

// A title bar and thin borders, for a window whose frame the window manager has not told yet.
constexpr FrameMargins assumedFrame{4, 32, 4, 4};

QScreen *screenForNewWindow() {
  QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
  return screen ? screen : QGuiApplication::primaryScreen();
}

// The frame the window manager reports around a mapped window; nothing before it has framed it.
std::optional<FrameMargins> reportedFrame(QWidget &window) {
  QWindow *handle = window.windowHandle();
  if (!handle || !window.isVisible()) {
    return std::nullopt;
  }
  // While the window manager is still taking the window in, Qt may work the margins out from a
  // half-made frame: only a frame that fits around the window counts.
  const QMargins margins = handle->frameMargins();
  const bool sane = margins.left() >= 0 && margins.top() >= 0 && margins.right() >= 0 &&
                    margins.bottom() >= 0 && margins.left() + margins.right() < window.width() &&
                    margins.top() + margins.bottom() < window.height();
  if (margins.isNull() || !sane) {
    return std::nullopt;
  }
  return FrameMargins{margins.left(), margins.top(), margins.right(), margins.bottom()};
}

// Sizes the client for the area and the frame, then moves it so that the frame is centred.
void fit(QWidget &window, const WindowSizing &sizing, const QRect &area,
         const FrameMargins &frame) {
  // At a fractional scale the area's and the frame's logical sizes are rounded, each by up to
  // half a pixel, on every side: a pixel of slack on every side keeps the whole frame inside,
  // its place as well as its size.
  const qreal ratio = window.devicePixelRatioF();
  const int slack = ratio == std::floor(ratio) ? 0 : 1;
  const QRect inside = area.adjusted(slack, slack, -slack, -slack);
  const QSize room(inside.width() - frame.left - frame.right,
                   inside.height() - frame.top - frame.bottom);
  QSize size = sizing.natural.boundedTo(room);
  if (size.height() < sizing.natural.height()) {
    size.setWidth(std::min(sizing.natural.width() + sizing.widenWhenCut, room.width()));
  }
  window.setMinimumSize(std::min(size.width(), sizing.natural.width()),
                        std::min(size.height(), sizing.smallestHeight));
  window.setMaximumSize(std::max(size.width(), sizing.natural.width()), sizing.natural.height());
  const PlacedPoint at = placeWindow(
      {inside.left(), inside.top(), inside.left() + inside.width(), inside.top() + inside.height()},
      size.width(), size.height(), frame);
  // The client's own rectangle, not a move of the frame's corner: how far Qt's idea of the frame
  // is behind the window manager's differs from one moment to the next, and a corner moved with
  // a stale frame puts the title bar off the screen. Qt asks the window manager to keep a client
  // placed this way where it is (static gravity), whatever frame it gets.
  window.setGeometry(at.x, at.y, size.width(), size.height());
}

// Fits the window when it first shows, and again whenever the frame the window manager reports
// differs from the one it was last fitted with: while the window manager takes a window in, Qt
// may report a frame that is not yet the final one, and a window fitted only to that first report
// keeps its wrong size and place. A few refits at most, so that a window manager that keeps
// changing the frame cannot keep the window moving.
class ScreenFitter : public QObject {
public:
  ScreenFitter(QWidget &window, WindowSizing sizing)
      : QObject(&window), window_(window), sizing_(sizing) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched != &window_) {
      return false;
    }
    if (event->type() == QEvent::Show && !shown_) {
      shown_ = true;
      if (QScreen *screen = screenForNewWindow()) {
        area_ = screen->availableGeometry();
        fitWith(reportedFrame(window_).value_or(assumedFrame));
      }
      return false;
    }
    if (shown_ && !area_.isNull()) {
      if (const auto frame = reportedFrame(window_); frame && !sameFrame(*frame, fitted_)) {
        fitWith(*frame);
        if (++refits_ >= maxRefits) {
          window_.removeEventFilter(this);
        }
      }
    }
    return false;
  }

private:
  static constexpr int maxRefits = 4;

  static bool sameFrame(const FrameMargins &a, const FrameMargins &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  }

  void fitWith(const FrameMargins &frame) {
    fitted_ = frame;
    fit(window_, sizing_, area_, frame);
  }

  QWidget &window_;
  WindowSizing sizing_;
  bool shown_ = false;
  QRect area_;
  FrameMargins fitted_;
  int refits_ = 0;
};

// Closes the window on an Esc that reaches it (from itself or a child that left the key).
class EscapeCloses : public QObject {
public:
  explicit EscapeCloses(QWidget &window) : QObject(&window), window_(window) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == &window_ && event->type() == QEvent::KeyPress) {
      const auto *key = static_cast<QKeyEvent *>(event);
      if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        window_.close();
        return true;
      }
    }
    return false;
  }

private:
  QWidget &window_;
};

} // namespace

void fitOnScreen(QWidget &window, WindowSizing sizing) {
  window.resize(sizing.natural);
  new ScreenFitter(window, sizing);
}

void addCloseKeys(QWidget &window) {
  // Ctrl+W is the window's shortcut; with one of its popups open, the popup goes instead.
  auto close = [&window] {
    if (QWidget *popup = QApplication::activePopupWidget()) {
      QWidget *owner = popup->parentWidget();
      while (owner && !qobject_cast<QComboBox *>(owner)) {
        owner = owner->parentWidget();
      }
      if (auto *combo = qobject_cast<QComboBox *>(owner)) {
        combo->hidePopup();
      } else {
        popup->close();
      }
      return;
    }
    window.close();
  };
  QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &window),
                   &QShortcut::activated, &window, close);
  // Esc is a key the window gets when nothing inside took it: an open dropdown closes its list
  // on Esc, and only a second Esc reaches the window.
  new EscapeCloses(window);
}

} // namespace kestro
