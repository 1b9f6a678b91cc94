#include "connectors/claude/ClaudeJSON.hpp"

#include <exception>

#include "util/Text.hpp"

namespace kestro::claude {

std::optional<Json> parseObject(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> firstNonEmptyString(const Json &object,
                                               std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto value = nonEmptyString(object, key)) {
      return value;
    }
  }
  return std::nullopt;
}

std::string compactText(const Json &value) { return ProtocolJSON::encode(value); }

std::string compactObjectText(const Json &object) {
  try {
    return compactText(object);
  } catch (const std::exception &) {
    return "{}";
  }
}

Json objectOrEmpty(std::string_view text) {
  auto value = parseObject(text);
  return value ? std::move(*value) : Json::object();
}

bool isListOfObjects(const Json &value) {
  if (!value.is_array()) {
    return false;
  }
  for (const auto &element : value) {
    if (!element.is_object()) {
      return false;
    }
  }
  return true;
}

} // namespace kestro::claude
