#include "util/PlatformLogger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kestro {

bool LogMessage::revealsPrivate() {
  static const bool reveals = [] {
    const char *value = std::getenv("KESTRO_LOG_PRIVATE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return reveals;
}

namespace {

std::atomic<bool> stampsLocalTimes{false};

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

PlatformLogger::PlatformLogger(std::string_view subsystem, std::string_view category) {
  prefix_.reserve(subsystem.size() + category.size() + 3);
  prefix_ += '[';
  prefix_ += subsystem;
  prefix_ += ':';
  prefix_ += category;
  prefix_ += ']';
}

void PlatformLogger::write(std::string_view level, const LogMessage &message) const {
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
}

} // namespace kestro
