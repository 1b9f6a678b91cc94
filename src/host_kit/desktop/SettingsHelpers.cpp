#include "host_kit/desktop/SettingsHelpers.hpp"

#include <filesystem>

#include "host_kit/cli/HostCLI.hpp"
#include "host_kit/cli/InternetTime.hpp"

namespace kestro::SettingsHelpers {

std::string relativeTime(std::string_view timestamp, WallClockTime now) {
  auto time = InternetTime::parse(timestamp);
  if (!time) {
    return std::string(timestamp);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *time).count();
  if (seconds < 60) {
    return "刚刚";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " 分钟前";
  }
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " 小时前";
  }
  return std::to_string(seconds / 86400) + " 天前";
}

std::string phoneSummary(const PhoneInfo &phone, WallClockTime now) {
  std::string summary = phone.lastSeenAt ? "最后活跃 " + relativeTime(*phone.lastSeenAt, now)
                                         : std::string("还没有上报过活跃");
  if (phone.watches > 0) {
    summary += " · 含 " + std::to_string(phone.watches) + " 块手表";
  }
  return summary;
}

AgentTerminal::Launch updateLaunch(const std::string &consoleProgram) {
  AgentTerminal::Launch launch;
  launch.title = "Kestro";
  launch.executable = consoleProgram;
  launch.arguments = {"update"};
  return launch;
}

std::optional<std::string> runUpdateInConsole() {
  const auto console = std::filesystem::path(HostCLI::executablePath()).parent_path() / "kestro";
  try {
    AgentTerminal::open(updateLaunch(console.string()));
    return std::nullopt;
  } catch (const AgentTerminalFailure &failure) {
    return failure.userMessage();
  }
}

} // namespace kestro::SettingsHelpers
