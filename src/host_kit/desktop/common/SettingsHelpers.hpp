#pragma once

// Small display helpers the settings window, the tray menu and the home window share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/desktop/agents/AgentTerminal.hpp"

namespace kestro::SettingsHelpers {

using WallClockTime = std::chrono::system_clock::time_point;

// How long ago an ISO-8601 time was: "刚刚" under a minute (and for a time in the future),
// then whole minutes, hours or days with " 分钟前", " 小时前", " 天前". A text that is no
// ISO-8601 time comes back unchanged.
std::string relativeTime(std::string_view timestamp, WallClockTime now);

// "最后活跃 " + relativeTime of the last report, or "还没有上报过活跃"; with watches,
// " · 含 <n> 块手表" after it.
std::string phoneSummary(const PhoneInfo &phone, WallClockTime now);

// The colour of the connection's dot: green connected, orange while connecting or waiting for
// the claim, red replaced or incompatible; any other state orange when paired, else grey.
std::uint32_t connectionColor(const HostStatus &status);
// A connector's state label and its colour.
std::pair<std::string, std::uint32_t> pill(const ConnectorStatus &connector);
// An ISO-8601 time as "yyyy-MM-dd HH:mm" in the local time zone; "未记录" at or before the
// epoch; a text that is no such time comes back unchanged.
std::string dateText(std::string_view timestamp);
// The polling intervals offered: 1, 2, 3, 5, 10, 15 and 30 seconds, and the current value
// rounded (half away from zero) in its sorted place when it is none of them.
std::vector<double> intervalChoices(double current);

// Where a folder picker opens for `path`: the path itself when it is a folder, else its nearest
// ancestor that is one (a default folder not made yet opens its parent, where the picker's
// choose button works), else nothing (the picker's own default). Relative paths are kept as they
// are given.
std::optional<std::string> pickerStart(const std::optional<std::string> &path);

// The terminal launch that runs `kestro update` from the console program beside the running
// program: the update reports in that window, which stays open afterwards.
AgentTerminal::Launch updateLaunch(const std::string &consoleProgram);
// Starts it. A failure to open the terminal is given back as its text (callers may ignore it).
std::optional<std::string> runUpdateInConsole();

} // namespace kestro::SettingsHelpers
