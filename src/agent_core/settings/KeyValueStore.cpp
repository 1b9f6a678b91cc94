#include "agent_core/settings/KeyValueStore.hpp"

#include <cmath>

#include "async/Clock.hpp"

namespace kestro {

namespace {

// Whether a date read from the store fits a wall time: the file may hold any number (a damaged
// or hand-edited one), and converting one beyond the clock's reach, or one that is not finite,
// would overflow.
bool fitsWallTime(KeyValueDate date) {
  constexpr double reach = static_cast<double>(wallTimeReach<std::chrono::seconds>().count());
  const double sinceEpoch = date.secondsSinceReference + KeyValueDate::referenceUnixSeconds;
  return std::isfinite(sinceEpoch) && sinceEpoch >= -reach && sinceEpoch <= reach;
}

std::string saveFailureText(const std::string &file, const std::exception_ptr &cause) {
  std::string text = "设置没能保存到 " + file;
  if (auto reason = specificUserText(cause)) {
    text += "：" + *reason;
  }
  return text;
}

} // namespace

SettingsSaveError::SettingsSaveError(const std::string &file, std::exception_ptr cause)
    : Error("cannot write " + file + ": " + describeForLog(cause), saveFailureText(file, cause)) {}

std::optional<std::string> KeyValueStore::string(const std::string &key) const {
  auto value = object(key);
  if (value && value->text()) {
    return *value->text();
  }
  return std::nullopt;
}

std::optional<bool> KeyValueStore::boolean(const std::string &key) const {
  auto value = object(key);
  if (value && value->boolean()) {
    return *value->boolean();
  }
  return std::nullopt;
}

std::optional<KeyValue::Dictionary> KeyValueStore::dictionary(const std::string &key) const {
  auto value = object(key);
  if (value && value->dictionary()) {
    return *value->dictionary();
  }
  return std::nullopt;
}

std::optional<KeyValue::Array> KeyValueStore::array(const std::string &key) const {
  auto value = object(key);
  if (value && value->array()) {
    return *value->array();
  }
  return std::nullopt;
}

double KeyValueStore::doubleValue(const std::string &key) const {
  auto value = object(key);
  if (value && value->real()) {
    return *value->real();
  }
  if (value && value->integer()) {
    return static_cast<double>(*value->integer());
  }
  return 0;
}

std::optional<KeyValueDate> KeyValueStore::date(const std::string &key) const {
  auto value = object(key);
  if (!value) {
    return std::nullopt;
  }
  std::optional<KeyValueDate> date;
  if (value->date()) {
    date = *value->date();
  } else if (value->text()) {
    date = KeyValue::parseDateText(*value->text());
  }
  if (date && !fitsWallTime(*date)) {
    return std::nullopt;
  }
  return date;
}

std::optional<KeyValue> InMemoryKeyValueStore::object(const std::string &key) const {
  std::lock_guard guard(lock_);
  auto found = values_.find(key);
  if (found == values_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void InMemoryKeyValueStore::set(std::optional<KeyValue> value, const std::string &key) {
  std::lock_guard guard(lock_);
  if (value) {
    values_[key] = std::move(*value);
  } else {
    values_.erase(key);
  }
}

} // namespace kestro
