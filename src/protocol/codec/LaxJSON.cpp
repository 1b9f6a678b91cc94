#include "protocol/codec/LaxJSON.hpp"

#include <exception>

#include "util/Text.hpp"

namespace kestro::LaxJSON {

std::optional<Json> parse(std::string_view text) {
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
  return found == object.end() ? nullptr : &*found;
}

const Json *member(const Json *object, std::string_view key) {
  return object == nullptr ? nullptr : member(*object, key);
}

const Json *objectMember(const Json *object, std::string_view key) {
  const Json *value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const std::string *textMember(const Json &object, std::string_view key) {
  const Json *value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

const std::string *textMember(const Json *object, std::string_view key) {
  return object == nullptr ? nullptr : textMember(*object, key);
}

std::optional<std::string> stringMember(const Json &object, std::string_view key) {
  const std::string *text = textMember(object, key);
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

std::optional<std::string> nonEmptyString(const Json &object, std::string_view key) {
  const std::string *text = textMember(object, key);
  return text == nullptr || text->empty() ? std::nullopt : std::optional<std::string>(*text);
}

} // namespace kestro::LaxJSON
