#include "util/PlatformLogger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kestro {

bool LogMessage::revealsPrivate() {
  static const bool reveals = [] {
    const char *value = std::getenv("KESTRO_LOG_PRIVATE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return reveals;
}

void LogMessage::appendShown(std::string_view shown) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t at = 0; at < shown.size(); ++at) {
    const auto byte = static_cast<unsigned char>(shown[at]);
    if (byte == '\n') {
      text_ += "\\n";
    } else if (byte == '\r') {
      text_ += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      text_ += "\\x";
      text_ += digits[byte >> 4];
      text_ += digits[byte & 0xf];
    } else if (byte == 0xc2 && at + 1 < shown.size() &&
               static_cast<unsigned char>(shown[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(shown[at + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, one of which a terminal reads as an escape.
      const auto low = static_cast<unsigned char>(shown[at + 1]);
      text_ += "\\u00";
      text_ += digits[low >> 4];
      text_ += digits[low & 0xf];
      ++at;
    } else {
      text_ += shown[at];
    }
  }
}

namespace {

std::atomic<bool> stampsLocalTimes{false};
// -1 until the environment was read or the process chose.
std::atomic<int> showsDebugLines{-1};

bool debugLinesShown() {
  int shown = showsDebugLines.load();
  if (shown < 0) {
    const char *value = std::getenv("KESTRO_LOG_DEBUG");
    shown = value != nullptr && std::string_view(value) == "1" ? 1 : 0;
    int unset = -1;
    showsDebugLines.compare_exchange_strong(unset, shown);
    shown = showsDebugLines.load();
  }
  return shown == 1;
}

// The second destination of every line, when there is one.
std::mutex copyMutex;
std::function<void(std::string_view)> lineCopy;

// The current local date and time: "2026-01-02 11:04:05.678".
std::string localTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return {};
  }
  char buffer[40];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  length += static_cast<std::size_t>(
      std::snprintf(buffer + length, sizeof buffer - length, ".%03d", static_cast<int>(millis)));
  return std::string(buffer, length);
}

} // namespace

void PlatformLogger::stampLocalTimes(bool on) { stampsLocalTimes.store(on); }

void PlatformLogger::showDebugLines(bool on) { showsDebugLines.store(on ? 1 : 0); }

void PlatformLogger::alsoCopyTo(std::function<void(std::string_view line)> copy) {
  std::lock_guard guard(copyMutex);
  lineCopy = std::move(copy);
}

PlatformLogger::PlatformLogger(std::string_view subsystem, std::string_view category) {
  prefix_.reserve(subsystem.size() + category.size() + 3);
  prefix_ += '[';
  prefix_ += subsystem;
  prefix_ += ':';
  prefix_ += category;
  prefix_ += ']';
}

void PlatformLogger::write(std::string_view level, const LogMessage &message) const {
  if (level == "DEBUG" && !debugLinesShown()) {
    return;
  }
  std::string line = stampsLocalTimes.load() ? localTimeStamp() + ' ' : std::string();
  line.reserve(line.size() + prefix_.size() + level.size() + message.text().size() + 4);
  line += prefix_;
  line += ' ';
  line += level;
  line += ": ";
  line += message.text();
  line += '\n';
  // Standard error is unbuffered, so the line leaves in one write; its outcome is not examined.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::lock_guard guard(copyMutex);
  if (lineCopy) {
    lineCopy(line);
  }
}

} // namespace kestro
