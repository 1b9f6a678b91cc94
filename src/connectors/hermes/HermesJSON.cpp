/*
 * Reads JSON text leniently: the text is repaired to valid UTF-8 first, and a parse failure
 * becomes none instead of an exception. Lookups on a non-object or absent key give null.
 */
#include "connectors/hermes/HermesJSON.hpp"

#include <exception>

#include "util/Text.hpp"

namespace kestro::hermes {

std::optional<Json> parseJSON(std::string_view text) {
  try {
    return ProtocolJSON::parse(text::repairedUTF8(text));
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

const Json *member(const Json &object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto found = object.find(key);
  // The pointer leads into `object`, so it must not outlive it.
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const Json &object, std::string_view key) {
  const Json *value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

} // namespace kestro::hermes
