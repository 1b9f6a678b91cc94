/*
 * Turns daemon data into the short texts, colours and choices the windows display, and starts the
 * update in a terminal. Time texts are parsed first and handed back unchanged when that fails, so
 * odd input still shows something. State labels and colours come from ordered checks in which the
 * first match wins.
 */
#include "host_kit/desktop/common/SettingsHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "host_kit/console/InternetTime.hpp"
#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "util/RelativeTime.hpp"

namespace kestro::SettingsHelpers {

std::string relativeTime(std::string_view timestamp, WallClockTime now) {
  auto time = InternetTime::parse(timestamp);
  if (!time) {
    return std::string(timestamp);
  }
  return RelativeTime::format(*time, now);
}

std::optional<std::string> pickerStart(const std::optional<std::string> &path) {
  if (!path || path->empty()) {
    return std::nullopt;
  }
  std::error_code error;
  // Climbs from the path towards its root. A relative "a/b" goes to "a" and then to an empty path,
  // which ends the loop. The error_code overload keeps an unreadable path from throwing; it counts
  // as no folder.
  for (std::filesystem::path at(*path); !at.empty(); at = at.parent_path()) {
    if (std::filesystem::is_directory(at, error)) {
      return at.string();
    }
    // A root is its own parent, so without this check the loop would never end there.
    if (at == at.parent_path()) {
      break;
    }
  }
  return std::nullopt;
}

std::string phoneSummary(const PhoneInfo &phone, WallClockTime now) {
  std::string summary = phone.lastSeenAt ? "最后活跃 " + relativeTime(*phone.lastSeenAt, now)
                                         : std::string("还没有上报过活跃");
  if (phone.watches > 0) {
    summary += " · 含 " + std::to_string(phone.watches) + " 块手表";
  }
  return summary;
}

std::uint32_t connectionColor(const HostStatus &status) {
  const std::string &connection = status.connection;
  if (connection == "connected") {
    return Palette::green;
  }
  if (connection == "connecting" || connection == "waitingForClaim") {
    return Palette::orange;
  }
  if (connection == "replaced" || connection == "incompatible") {
    return Palette::red;
  }
  // Reached by states not named above, so pairing decides only for those.
  return status.paired ? Palette::orange : Palette::grey;
}

std::pair<std::string, std::uint32_t> pill(const ConnectorStatus &connector) {
  // The order matters: a disabled connector shows as disabled whatever its health, and health
  // counts only once the connector is available. Any health text other than the two below shows as
  // running.
  if (!connector.enabled) {
    return {"已停用", Palette::grey};
  }
  if (!connector.available) {
    return {"未检测到", Palette::grey};
  }
  if (connector.health == "degraded") {
    return {"需要处理", Palette::orange};
  }
  if (connector.health == "error") {
    return {"出错", Palette::red};
  }
  return {"运行中", Palette::green};
}

std::string dateText(std::string_view timestamp) {
  const auto time = InternetTime::parse(timestamp);
  if (!time) {
    return std::string(timestamp);
  }
  if (*time <= std::chrono::system_clock::time_point{}) {
    return "未记录";
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) {
    return std::string(timestamp);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::vector<double> intervalChoices(double current) {
  std::vector<double> choices{1, 2, 3, 5, 10, 15, 30};
  // Rounding first makes the exact comparison work on whole numbers: 2.6 becomes 3 and adds
  // nothing, 7.4 becomes 7 and lands between 5 and 10.
  const double rounded = std::round(current);
  if (std::find(choices.begin(), choices.end(), rounded) == choices.end()) {
    choices.push_back(rounded);
    std::sort(choices.begin(), choices.end());
  }
  return choices;
}

AgentTerminal::Launch updateLaunch(const std::string &consoleProgram) {
  AgentTerminal::Launch launch;
  launch.title = "Kestro";
  launch.executable = consoleProgram;
  launch.arguments = {"update"};
  return launch;
}

std::optional<std::string> runUpdateInConsole() {
  // Finding the program is inside the try as well; other exception types still reach the caller.
  try {
    AgentTerminal::open(updateLaunch(RunningProgram::consoleProgramPath()));
    return std::nullopt;
  } catch (const AgentTerminalFailure &failure) {
    return failure.userMessage();
  }
}

} // namespace kestro::SettingsHelpers
