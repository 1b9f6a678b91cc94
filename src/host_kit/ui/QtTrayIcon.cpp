#include "host_kit/ui/QtTrayIcon.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <cmath>

namespace kestro {

QImage toQImage(const TrayIconPixels &pixels) {
  QImage image(pixels.size, pixels.size, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < pixels.size; ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < pixels.size; ++x) {
      line[x] = pixels.at(x, y);
    }
  }
  return image;
}

QIcon trayIcon(TrayState state) {
  QIcon icon;
  for (const int size : trayIconSizes) {
    icon.addPixmap(QPixmap::fromImage(toQImage(drawTrayIcon(state, size))));
  }
  return icon;
}

void paintTrayStateIcon(QPainter &painter, TrayState state, const QRect &rect) {
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const int pixels = static_cast<int>(std::lround(rect.width() * ratio));
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect, toQImage(drawTrayIcon(state, pixels)));
  painter.restore();
}

QString balloonBody(const std::string &text, bool markup) {
  QString body = QString::fromStdString(text);
  if (!markup) {
    return body;
  }
  QString escaped;
  escaped.reserve(body.size());
  for (const QChar c : body) {
    if (c == u'&') {
      escaped += QStringLiteral("&amp;");
    } else if (c == u'<') {
      escaped += QStringLiteral("&lt;");
    } else if (c == u'>') {
      escaped += QStringLiteral("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

bool statusNotifierHostServes() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return false;
  }
  const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
  QDBusInterface watcher(watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherName, bus);
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

QtTrayIconView::QtTrayIconView() : markupBodies_(statusNotifierHostServes()) {
  if (markupBodies_) {
    // A server without "body-markup" shows the body as written, entities and all: it is asked
    // once, without waiting (every common server has it, and is taken to until it says).
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    auto *reply = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            service, QStringLiteral("/org/freedesktop/Notifications"), service,
            QStringLiteral("GetCapabilities"))),
        this);
    QObject::connect(reply, &QDBusPendingCallWatcher::finished, this,
                     [this](QDBusPendingCallWatcher *finished) {
                       const QDBusPendingReply<QStringList> capabilities = *finished;
                       if (capabilities.isValid() &&
                           !capabilities.value().contains(QStringLiteral("body-markup"))) {
                         markupBodies_ = false;
                       }
                       finished->deleteLater();
                     });
  }
  QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && onTrigger) {
                       onTrigger();
                     }
                   });
  QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] {
    if (onBalloonClicked) {
      onBalloonClicked();
    }
  });
}

void QtTrayIconView::show(TrayState state, const std::string &tooltip) {
  // Each setter sends the notification area a change (over the session bus, a signal after
  // which the host reads the pictures again): only what differs is set.
  if (!shown_ || state != state_) {
    icon_.setIcon(trayIcon(state));
  }
  if (!shown_ || tooltip != tooltip_) {
    icon_.setToolTip(QString::fromStdString(tooltip));
  }
  state_ = state;
  tooltip_ = tooltip;
  if (!shown_) {
    icon_.show();
    shown_ = true;
  }
}

void QtTrayIconView::balloon(const std::string &title, const std::string &text,
                             std::uint64_t serial) {
  balloons_.push_back(text);
  // The title is the notification's summary, plain text either way.
  icon_.showMessage(QString::fromStdString(title), balloonBody(text, markupBodies_),
                    QSystemTrayIcon::Information, balloonMilliseconds);
  // Qt does not say when a balloon goes away unclicked: its time ending stands for that.
  QTimer::singleShot(balloonMilliseconds, this, [this, serial] {
    if (onBalloonEnded) {
      onBalloonEnded(serial);
    }
  });
}

} // namespace kestro
