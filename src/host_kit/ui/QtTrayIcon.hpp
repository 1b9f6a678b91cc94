#pragma once

// The notification-area icon drawn by Qt: the state pictures at every size, and the view the
// tray controller drives.

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_kit/desktop/tray/TrayIconDrawing.hpp"
#include "host_kit/desktop/tray/TrayIconView.hpp"

namespace kestro {

QImage toQImage(const TrayIconPixels &pixels);
// The state's picture at every tray icon size.
QIcon trayIcon(TrayState state);
// Paints the state's picture into `rect` (logical pixels), drawn at the painter's pixel ratio so
// that it stays sharp on a scaled screen.
void paintTrayStateIcon(QPainter &painter, TrayState state, const QRect &rect);

// A balloon's text as the notification service takes it. A freedesktop notification server
// (where Qt shows balloons through the desktop's status notifier host) that has the capability
// "body-markup" reads the body as markup: "<", ">" and "&" are escaped for it, so that a task title
// or an agent's text is shown as it is, with no link or formatting of its own. Qt's own balloon
// shows plain text as it is.
QString balloonBody(const std::string &text, bool markup);

// Whether Qt shows this process's tray icon and balloons through the desktop's status notifier
// host on the session bus, as Qt itself decides it when the first tray icon is made.
bool statusNotifierHostServes();

class QtTrayIconView : public QObject, public TrayIconView {
  Q_OBJECT
public:
  // How long a balloon stays, after which its pane is forgotten.
  static constexpr int balloonMilliseconds = 10000;

  QtTrayIconView();

  void show(TrayState state, const std::string &tooltip) override;
  void balloon(const std::string &title, const std::string &text, std::uint64_t serial) override;
  // The icon's context menu (the notification area's host shows it).
  void setMenu(QMenu *menu) { icon_.setContextMenu(menu); }

  // Where the icon's events go (set before the first `show`).
  std::function<void()> onTrigger;
  std::function<void()> onBalloonClicked;
  std::function<void(std::uint64_t serial)> onBalloonEnded;

  QSystemTrayIcon &icon() { return icon_; }
  const std::string &tooltip() const { return tooltip_; }
  TrayState state() const { return state_; }
  // The texts of the balloons shown so far, oldest first.
  const std::vector<std::string> &balloons() const { return balloons_; }
  // Whether balloon bodies go out as markup: through a status notifier host to a notification
  // server that reads markup.
  bool markupBodies() const { return markupBodies_; }

private:
  QSystemTrayIcon icon_;
  TrayState state_ = TrayState::stopped;
  std::string tooltip_;
  std::vector<std::string> balloons_;
  bool shown_ = false;
  bool markupBodies_ = false;
};

} // namespace kestro
