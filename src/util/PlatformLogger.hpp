#pragma once

// The system's one logger. Each line goes to standard error in a single write:
//
//   [io.kestro.agent:<category>] <LEVEL>: <message>\n
//
// A process that keeps a log file (the daemon) turns on local time stamps, which then start
// every line: "2026-01-02 11:04:05.678 [io.kestro.agent:…] INFO: …". A daemon in the
// foreground also appends every line to its log file. DEBUG lines are written only when the
// process runs with KESTRO_LOG_DEBUG=1 (read once) or turns them on.
//
// Messages are built from literal text and values; every value carries a privacy marker and
// private values are written as "<private>" unless the process runs with KESTRO_LOG_PRIVATE=1:
//
//   static const PlatformLogger log = PlatformLogger::agent("jsonrpc");
//   log.error(LogMessage() << "dropped " << byteCount << " bytes from " << path);
//   log.info(LogMessage() << "connected to " << logPublic(host));
//
// A value appended without a marker is `auto`: numbers, Booleans and plain enumerations are
// shown, everything else (texts, paths, records, variants) is hidden. A literal is written as
// it stands; a text that is not a literal is a value, and a value's control characters are
// written as escapes, so that one message is one line.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/WireEnum.hpp"

namespace kestro {

enum class LogPrivacy { public_, private_, auto_ };

// A value with its privacy marker, as appended to a LogMessage.
template <typename T> struct LogValue {
  const T &value;
  LogPrivacy privacy;
};

template <typename T> LogValue<T> logPublic(const T &value) { return {value, LogPrivacy::public_}; }
template <typename T> LogValue<T> logPrivate(const T &value) {
  return {value, LogPrivacy::private_};
}
template <typename T> LogValue<T> logAuto(const T &value) { return {value, LogPrivacy::auto_}; }

namespace detail {
template <typename T>
concept Streamable = requires(std::ostream &out, const T &value) {
  out << value;
};
template <typename T> struct IsVariant : std::false_type {};
template <typename... Ts> struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <typename T>
concept LogNamed = requires(const T &value) {
  { logName(value) } -> std::convertible_to<std::string_view>;
};
} // namespace detail

// A finished log text. Built from a literal (taken unchanged, even if it holds "<private>") or
// by appending literals and values with `<<`.
class LogMessage {
public:
  static constexpr std::string_view redacted = "<private>";

  LogMessage() = default;
  template <std::size_t N> LogMessage(const char (&literal)[N]) : text_(literal) {}

  const std::string &text() const { return text_; }

  // True when KESTRO_LOG_PRIVATE is exactly "1"; read once per process, on first use.
  static bool revealsPrivate();

  template <std::size_t N> LogMessage &operator<<(const char (&literal)[N]) {
    text_ += literal;
    return *this;
  }

  template <typename T> LogMessage &operator<<(const LogValue<T> &marked) {
    append(marked.value, marked.privacy);
    return *this;
  }

  template <typename T> LogMessage &operator<<(const T &value) {
    append(value, LogPrivacy::auto_);
    return *this;
  }

private:
  template <typename T> void append(const T &value, LogPrivacy privacy) {
    if (!revealsFlag_) {
      revealsFlag_ = revealsPrivate() ? 1 : 0;
    }
    const bool reveals = *revealsFlag_ == 1;
    bool hidden = false;
    if (!reveals) {
      if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
        hidden = privacy == LogPrivacy::private_;
      } else if constexpr (std::is_enum_v<T>) {
        hidden = privacy == LogPrivacy::private_;
      } else {
        hidden = privacy != LogPrivacy::public_;
      }
    }
    if (hidden) {
      text_ += redacted;
    } else {
      appendShown(describe(value));
    }
  }

  // Appends a value's text with its control characters written as escapes (\n, \r, \x1b,
  // \u009b; a tab stays): values come from outside (a relay's command id, a program's output),
  // and none may start a forged line of its own or steer the terminal that shows the log.
  void appendShown(std::string_view shown);

  template <typename T> static std::string describe(const T &value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
      return std::string(1, value);
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
      return std::string(buffer, result.ptr);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return value.string();
    } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
      return std::string(std::string_view(value));
    } else if constexpr (WireEnum<T>) {
      return std::string(toWire(value));
    } else if constexpr (detail::LogNamed<T>) {
      return std::string(logName(value));
    } else if constexpr (std::is_enum_v<T>) {
      return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (detail::IsVariant<T>::value) {
      return std::visit([](const auto &alternative) { return describe(alternative); }, value);
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
      return value.what();
    } else {
      static_assert(detail::Streamable<T>, "no textual description for this log value");
      std::ostringstream out;
      out << value;
      return out.str();
    }
  }

  std::string text_;
  // Copied from the process-wide flag when the first value is appended.
  std::optional<int> revealsFlag_;
};

class PlatformLogger {
public:
  static constexpr std::string_view agentSubsystem = "io.kestro.agent";

  PlatformLogger(std::string_view subsystem, std::string_view category);
  // A logger of the agent subsystem, the one every component uses.
  static PlatformLogger agent(std::string_view category) {
    return PlatformLogger(agentSubsystem, category);
  }

  const std::string &prefix() const { return prefix_; }

  // Starts every later line of this process with its local date and time to the millisecond.
  static void stampLocalTimes(bool on);
  // Writes DEBUG lines too (on), or drops them (off, the default without KESTRO_LOG_DEBUG=1).
  static void showDebugLines(bool on);
  // Hands every later line of this process, with its line feed, to `copy` as well (the daemon's
  // log file), one line at a time; an empty function stops that.
  static void alsoCopyTo(std::function<void(std::string_view line)> copy);

  void error(const LogMessage &message) const { write("ERROR", message); }
  void warning(const LogMessage &message) const { write("WARN", message); }
  void info(const LogMessage &message) const { write("INFO", message); }
  void debug(const LogMessage &message) const { write("DEBUG", message); }
  void notice(const LogMessage &message) const { write("NOTE", message); }
  void fault(const LogMessage &message) const { write("FAULT", message); }

private:
  void write(std::string_view level, const LogMessage &message) const;

  std::string prefix_;
};

} // namespace kestro
