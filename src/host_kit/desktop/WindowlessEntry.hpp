#pragma once

// The windowless program's command line: `daemon [words…]` runs the daemon launcher with the
// words passed on, `tray [--settings] [--home]` runs the tray, anything else shows the usage
// notice (exit 2). Words are exact and case-sensitive; only the first selects the mode, and the
// tray's options may stand anywhere after it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"

namespace kestro::WindowlessEntry {

struct Choice {
  enum class Mode { daemon, tray, usage };
  Mode mode = Mode::usage;
  std::vector<std::string> daemonArguments; // the words after `daemon`
  bool openSettings = false;
  bool openHome = false;
  bool operator==(const Choice &) const = default;
};

// `arguments` without the program path.
Choice choose(const std::vector<std::string> &arguments);

inline constexpr std::string_view usageTitle = "Kestro";
inline constexpr std::string_view usageText =
    "kestrow 是 Kestro 的后台与托盘程序，通常不用手动运行。\n\n"
    "命令行请用 kestro（例如 kestro up、kestro pair、kestro status）。";
// Standard error of `tray` when no display can be opened; exit code 1.
inline constexpr std::string_view noDisplayText =
    "kestrow：找不到图形界面（DISPLAY 和 WAYLAND_DISPLAY 都没有设置），托盘没有启动";

// Whether a graphical session can be reached: DISPLAY or WAYLAND_DISPLAY set (not empty), or
// QT_QPA_PLATFORM naming a platform that needs none ("offscreen", "minimal").
bool hasDisplay(const Environment &environment);

} // namespace kestro::WindowlessEntry
