#include "util/PlatformLogger.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestro {

bool LogMessage::revealsPrivate() {
  static const bool reveals = [] {
    const char *value = std::getenv("KESTRO_LOG_PRIVATE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return reveals;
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
  std::string line = prefix_;
  line.reserve(prefix_.size() + level.size() + message.text().size() + 4);
  line += ' ';
  line += level;
  line += ": ";
  line += message.text();
  line += '\n';
  // Standard error is unbuffered, so the line leaves in one write; its outcome is not examined.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace kestro
