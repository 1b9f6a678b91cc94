#pragma once

// Small display helpers the settings window, the tray menu and the home window share.

#include <chrono>
#include <string>
#include <string_view>

#include <optional>

#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/desktop/AgentTerminal.hpp"

namespace kestro::SettingsHelpers {

using WallClockTime = std::chrono::system_clock::time_point;

// How long ago an ISO-8601 time was: "刚刚" under a minute (and for a time in the future),
// then whole minutes, hours or days with " 分钟前", " 小时前", " 天前". A text that is no
// ISO-8601 time comes back unchanged.
std::string relativeTime(std::string_view timestamp, WallClockTime now);

// "最后活跃 " + relativeTime of the last report, or "还没有上报过活跃"; with watches,
// " · 含 <n> 块手表" after it.
std::string phoneSummary(const PhoneInfo &phone,
                         WallClockTime now = std::chrono::system_clock::now());

// The terminal launch that runs `kestro update` from the console program beside the running
// program: the update reports in that window, which stays open afterwards.
AgentTerminal::Launch updateLaunch(const std::string &consoleProgram);
// Starts it. A failure to open the terminal is given back as its text (callers may ignore it).
std::optional<std::string> runUpdateInConsole();

} // namespace kestro::SettingsHelpers
