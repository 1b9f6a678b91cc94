#pragma once

// The user texts of the Codex app-server link, in one place.

#include <string_view>

namespace kestro::codex::texts {

// Defaults for what the app-server leaves out.
inline constexpr std::string_view unexplainedFailure = "app-server 未说明原因";
inline constexpr std::string_view serverErrorDefault = "app-server 报错";

// Errors of the client and its process layer; the pieces are joined as their names say.
inline constexpr std::string_view serverErrorPrefix = "Codex 返回错误 "; // + code + "：" + message
inline constexpr std::string_view notReady = "Codex app-server 还没就绪";
inline constexpr std::string_view stopped = "Codex app-server 已停止";
inline constexpr std::string_view processExitedPrefix = "Codex app-server 在 "; // + method
inline constexpr std::string_view processExitedSuffix = " 应答前退出了";
inline constexpr std::string_view timedOutPrefix = "Codex "; // + method
inline constexpr std::string_view timedOutMiddle = " 等了 "; // + whole seconds
inline constexpr std::string_view timedOutSuffix = " 秒没有应答";
inline constexpr std::string_view encodeFailedPrefix = "无法编码 Codex ";          // + log summary
inline constexpr std::string_view writeFailedPrefix = "写 Codex stdin 失败：";     // + description
inline constexpr std::string_view unknownRequestPrefix = "没有挂起的 Codex 请求 "; // + key

// The exit reason reported for a launch that failed.
inline constexpr std::string_view launchExitReason = "无法启动 codex app-server";
// What the requests that were waiting when the process ended are called in their error.
inline constexpr std::string_view inFlightRequests = "在途请求";

} // namespace kestro::codex::texts
