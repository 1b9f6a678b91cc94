#include "host_kit/desktop/WindowlessEntry.hpp"

#include <algorithm>

namespace kestro::WindowlessEntry {

Choice choose(const std::vector<std::string> &arguments) {
  Choice choice;
  if (arguments.empty()) {
    return choice;
  }
  if (arguments.front() == "daemon") {
    choice.mode = Choice::Mode::daemon;
    choice.daemonArguments.assign(arguments.begin() + 1, arguments.end());
  } else if (arguments.front() == "tray") {
    choice.mode = Choice::Mode::tray;
    const auto has = [&](std::string_view option) {
      return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    choice.openSettings = has("--settings");
    choice.openHome = has("--home");
  }
  return choice;
}

bool hasDisplay(const Environment &environment) {
  const auto set = [&](const char *name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
    return true;
  }
  const auto platform = environment.find("QT_QPA_PLATFORM");
  return platform != environment.end() &&
         (platform->second.rfind("offscreen", 0) == 0 || platform->second.rfind("minimal", 0) == 0);
}

} // namespace kestro::WindowlessEntry
