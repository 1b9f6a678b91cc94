#pragma once

// Field readers shared by the harness record decoders: a value of another JSON type than the
// one asked for counts as absent; times are milliseconds since 1970.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/Clock.hpp"
#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro::dsh::fields {

inline const JSONValue *member(const JSONValue *value, std::string_view key) {
  return value == nullptr ? nullptr : (*value)[key];
}

// A string member, the empty string kept.
inline std::optional<std::string> text(const JSONValue *value, std::string_view key) {
  const JSONValue *found = member(value, key);
  if (found == nullptr || found->stringValue() == nullptr) {
    return std::nullopt;
  }
  return *found->stringValue();
}

// A string member of at least one byte.
inline std::optional<std::string> nonEmptyText(const JSONValue *value, std::string_view key) {
  auto found = text(value, key);
  if (found && found->empty()) {
    return std::nullopt;
  }
  return found;
}

inline std::optional<std::int64_t> integer(const JSONValue *value, std::string_view key) {
  const JSONValue *found = member(value, key);
  return found == nullptr ? std::nullopt : found->intValue();
}

inline bool boolean(const JSONValue *value, std::string_view key, bool fallback) {
  const JSONValue *found = member(value, key);
  auto flag = found == nullptr ? std::nullopt : found->boolValue();
  return flag.value_or(fallback);
}

// A JSON number of milliseconds since 1970 as a time point; none beyond the wall clock's reach
// (its nanoseconds end in the years 1677 and 2262).
inline std::optional<WallTime> timeFromMilliseconds(const JSONValue *found) {
  static constexpr std::int64_t reach =
      std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::duration::max()).count() - 1;
  if (found == nullptr) {
    return std::nullopt;
  }
  if (auto whole = found->intValue()) {
    if (*whole > reach || *whole < -reach) {
      return std::nullopt;
    }
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(*whole)));
  }
  if (found->kind() == JSONValue::Kind::floating) {
    const double milliseconds = *found->doubleValue();
    if (!(milliseconds <= static_cast<double>(reach) &&
          milliseconds >= -static_cast<double>(reach))) {
      return std::nullopt;
    }
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double, std::milli>(milliseconds)));
  }
  return std::nullopt;
}

inline std::optional<WallTime> time(const JSONValue *value, std::string_view key) {
  return timeFromMilliseconds(member(value, key));
}

} // namespace kestro::dsh::fields
