#pragma once

// One QApplication for a Qt test process, made on first use with the settings every Qt test
// runs under: the offscreen platform on a large screen (unless a display is chosen), UTF-8, the
// Fusion style, no platform theme (unless one is asked for) and no session bus.

#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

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

// `platformTheme` is the platform theme the application starts with (none by default); only the
// first call's counts.
inline QApplication &qtApplication(const char *platformTheme = "") {
  static QApplication *application = [platformTheme] {
    std::atexit(waitForQtThreadsAtExit);
    std::filesystem::path config;
    if (!std::getenv("QT_QPA_PLATFORM")) {
      // A screen with room for every window at its designed size, at every scale tried.
      config = std::filesystem::temp_directory_path() /
               ("kestro-offscreen-" + std::to_string(::getpid()) + ".json");
      std::ofstream(config) << R"({"screens": [{"name": "offscreen", "x": 0, "y": 0,
          "width": 2400, "height": 1600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
      const std::string platform = "offscreen:configfile=" + config.string();
      ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    }
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", platformTheme, 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static int argc = 1;
    static char name[] = "ui_tests";
    static char *argv[] = {name, nullptr};
    auto *made = new QApplication(argc, argv);
    if (!config.empty()) {
      std::error_code ignored;
      std::filesystem::remove(config, ignored);    // read as the platform started
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // for the programs the test starts
    }
    return made;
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
