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

// A JSON number of milliseconds since 1970 as a time point.
inline std::optional<WallTime> timeFromMilliseconds(const JSONValue *found) {
  if (found == nullptr) {
    return std::nullopt;
  }
  if (auto whole = found->intValue()) {
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(*whole)));
  }
  if (found->kind() == JSONValue::Kind::floating) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double, std::milli>(*found->doubleValue())));
  }
  return std::nullopt;
}

inline std::optional<WallTime> time(const JSONValue *value, std::string_view key) {
  return timeFromMilliseconds(member(value, key));
}

} // namespace kestro::dsh::fields
