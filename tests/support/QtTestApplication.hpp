#pragma once

// One QApplication for a Qt test process, made on first use with the settings every Qt test
// runs under: the offscreen platform (unless a display is chosen), UTF-8, the Fusion style, no
// platform theme and no session bus.

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <functional>

namespace kestro::testing {

inline QApplication &qtApplication() {
  static QApplication *application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static int argc = 1;
    static char name[] = "ui_tests";
    static char *argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// Runs the event loop until `done` holds; false when it still does not after a generous bound.
inline bool processEventsUntil(const std::function<bool()> &done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 60000) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

} // namespace kestro::testing
