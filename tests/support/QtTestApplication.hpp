#pragma once

// One QApplication for a Qt test process, made on first use with the settings every Qt test
// runs under: the offscreen platform (unless a display is chosen), UTF-8, the Fusion style, no
// platform theme and no session bus.

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kestro::testing {

// True while a thread of this process carries `name`.
inline bool threadNamed(const std::string &name) {
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      return true;
    }
  }
  return false;
}

// Qt's D-Bus connection thread (started by the first tray icon, through the platform theme's
// check for a status-notifier host) is stopped by a static destructor at exit, but Qt's threads
// are detached: the thread releases its thread data only as it exits, after the destructor has
// stopped waiting for it. Without this wait the leak check at exit can run first and report that
// data as leaked, now and then. Registered before the application exists, so it runs after Qt's
// static destructors and before the leak check.
inline void waitForQtThreadsAtExit() {
  QElapsedTimer timer;
  timer.start();
  while (threadNamed("QDBusConnection") && timer.elapsed() < 10000) {
    std::this_thread::yield();
  }
}

inline QApplication &qtApplication() {
  static QApplication *application = [] {
    std::atexit(waitForQtThreadsAtExit);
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
