#include "agent_core/settings/KeyValue.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestro {

KeyValueDate KeyValueDate::from(std::chrono::system_clock::time_point time) {
  const std::chrono::duration<double> sinceEpoch = time.time_since_epoch();
  return KeyValueDate{sinceEpoch.count() - referenceUnixSeconds};
}

std::chrono::system_clock::time_point KeyValueDate::wallTime() const {
  const std::chrono::duration<double> sinceEpoch(secondsSinceReference + referenceUnixSeconds);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

std::string KeyValue::dateText(KeyValueDate date) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, date.secondsSinceReference);
  return std::string(datePrefix) + std::string(buffer, result.ptr);
}

std::optional<KeyValueDate> KeyValue::parseDateText(std::string_view text) {
  if (!text.starts_with(datePrefix)) {
    return std::nullopt;
  }
  std::string_view number = text.substr(datePrefix.size());
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
  }
  double seconds = 0;
  auto result = std::from_chars(number.data(), number.data() + number.size(), seconds);
  if (number.empty() || result.ec != std::errc() || result.ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return KeyValueDate{seconds};
}

nlohmann::json KeyValue::toJSON() const {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool value) const { return value; }
    nlohmann::json operator()(std::int64_t value) const { return value; }
    nlohmann::json operator()(double value) const { return value; }
    nlohmann::json operator()(const std::string &value) const { return value; }
    nlohmann::json operator()(KeyValueDate value) const { return dateText(value); }
    nlohmann::json operator()(const Array &values) const {
      auto out = nlohmann::json::array();
      for (const auto &value : values) {
        out.push_back(value.toJSON());
      }
      return out;
    }
    nlohmann::json operator()(const Dictionary &values) const {
      auto out = nlohmann::json::object();
      for (const auto &[key, value] : values) {
        out[key] = value.toJSON();
      }
      return out;
    }
  };
  return std::visit(Visitor{}, storage_);
}

KeyValue KeyValue::fromJSON(const nlohmann::json &json) {
  switch (json.type()) {
  case nlohmann::json::value_t::boolean:
    return KeyValue(json.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return KeyValue(json.get<std::int64_t>());
  case nlohmann::json::value_t::number_unsigned: {
    const auto value = json.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return KeyValue(static_cast<std::int64_t>(value));
    }
    return KeyValue(static_cast<double>(value));
  }
  case nlohmann::json::value_t::number_float:
    return KeyValue(json.get<double>());
  case nlohmann::json::value_t::string:
    return KeyValue(json.get<std::string>());
  case nlohmann::json::value_t::array: {
    Array values;
    for (const auto &element : json) {
      values.push_back(fromJSON(element));
    }
    return KeyValue(std::move(values));
  }
  case nlohmann::json::value_t::object: {
    Dictionary values;
    for (const auto &[key, element] : json.items()) {
      values.emplace(key, fromJSON(element));
    }
    return KeyValue(std::move(values));
  }
  default:
    return KeyValue();
  }
}

} // namespace kestro
