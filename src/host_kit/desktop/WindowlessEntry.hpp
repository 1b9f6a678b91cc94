#pragma once

// The windowless program's command line: `daemon [--env <name>=<value>]…` runs the daemon
// launcher with the words passed on, `tray [--settings] [--home]` runs the tray, `-h`/`--help`
// (also after either word) prints the usage and exits 0, and anything else without a known
// first word shows the usage notice (exit 2). Words are exact and case-sensitive; only the first
// selects the mode. An option a mode does not take, or a plain word after it, is a usage error
// on standard error (exit 2), as with the console program's words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::WindowlessEntry {

struct Choice {
  enum class Mode { daemon, tray, usage, help, usageError };
  Mode mode = Mode::usage;
  std::vector<std::string> daemonArguments; // the words after `daemon`
  bool openSettings = false;
  bool openHome = false;
  // `help`: the text to print; `usageError`: the problem and the mode's synopsis.
  std::string text;
  bool operator==(const Choice &) const = default;
};

// `arguments` without the program path.
Choice choose(const std::vector<std::string> &arguments);

inline constexpr std::string_view usageTitle = "Kestro";
inline constexpr std::string_view usageText =
    "kestrow 是 Kestro 的后台与托盘程序，通常不用手动运行。\n\n"
    "命令行请用 kestro（例如 kestro up、kestro pair、kestro status）。";
inline constexpr std::string_view traySynopsis = "kestrow tray [--settings] [--home]";
inline constexpr std::string_view daemonSynopsis = "kestrow daemon [--env <名字>=<值>]…";
// Standard error of `tray` when no display can be opened (after "kestrow："); exit code 1.
inline constexpr std::string_view trayNotStarted = "，托盘没有启动";

} // namespace kestro::WindowlessEntry
