#pragma once

// A loosely typed settings value: a Boolean, a whole number, a floating-point number, a text, a
// date, an array or a text-keyed dictionary of values, or null.
//
// The settings file keeps dates as texts: "@date:" followed by the seconds since
// 2001-01-01 00:00:00 UTC in the shortest decimal that reads back to the same number
// ("@date:1.5"). Writing turns every date, at any depth, into that text. Reading does not turn
// texts back into dates: only a reader that asks for a date (`KeyValueStore::date`) decodes one,
// so a text setting that happens to begin with "@date:" stays a text.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestro {

// A point in time as the settings keep it.
struct KeyValueDate {
  // 2001-01-01 00:00:00 UTC in seconds since 1970-01-01.
  static constexpr double referenceUnixSeconds = 978307200.0;

  double secondsSinceReference = 0;

  static KeyValueDate from(std::chrono::system_clock::time_point time);
  std::chrono::system_clock::time_point wallTime() const;

  bool operator==(const KeyValueDate &) const = default;
};

class KeyValue {
public:
  using Array = std::vector<KeyValue>;
  using Dictionary = std::map<std::string, KeyValue>;

  static constexpr std::string_view datePrefix = "@date:";

  KeyValue() = default;
  KeyValue(bool value) : storage_(value) {}
  KeyValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
  KeyValue(std::int64_t value) : storage_(value) {}
  KeyValue(double value) : storage_(value) {}
  KeyValue(std::string value) : storage_(std::move(value)) {}
  KeyValue(const char *value) : storage_(std::string(value)) {}
  KeyValue(KeyValueDate value) : storage_(value) {}
  KeyValue(Array value) : storage_(std::move(value)) {}
  KeyValue(Dictionary value) : storage_(std::move(value)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
  const bool *boolean() const { return std::get_if<bool>(&storage_); }
  const std::int64_t *integer() const { return std::get_if<std::int64_t>(&storage_); }
  const double *real() const { return std::get_if<double>(&storage_); }
  const std::string *text() const { return std::get_if<std::string>(&storage_); }
  const KeyValueDate *date() const { return std::get_if<KeyValueDate>(&storage_); }
  const Array *array() const { return std::get_if<Array>(&storage_); }
  const Dictionary *dictionary() const { return std::get_if<Dictionary>(&storage_); }

  bool operator==(const KeyValue &) const = default;

  // The file form: dates at any depth become their "@date:" texts; nothing else changes.
  nlohmann::json toJSON() const;
  // A value as the file holds it: whole numbers that fit 64 bits stay whole, other numbers are
  // floating point; texts stay texts.
  static KeyValue fromJSON(const nlohmann::json &json);

  // "@date:" and the seconds; and back, nothing unless the whole rest is a number.
  static std::string dateText(KeyValueDate date);
  static std::optional<KeyValueDate> parseDateText(std::string_view text);

private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, KeyValueDate, Array,
               Dictionary>
      storage_;
};

} // namespace kestro
