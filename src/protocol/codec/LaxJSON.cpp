#include "protocol/codec/LaxJSON.hpp"

#include <exception>

#include "util/Hex.hpp"
#include "util/Text.hpp"

namespace kestro::LaxJSON {

namespace {

// The value of the \u escape at `at` (its backslash), or -1 when none starts there.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(static_cast<unsigned char>(text[i]));
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every \u escape of an unpaired surrogate written as \ufffd; nothing when it has
// none. Programs that cut strings by UTF-16 unit (JavaScript's slice) write such escapes, which
// the parser refuses. Outside strings valid JSON has no backslash, so every backslash starts an
// escape and the escapes are stepped over whole.
std::optional<std::string> withUnpairedSurrogatesReplaced(std::string_view text) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  for (std::size_t at = text.find('\\'); at != std::string_view::npos;) {
    const int unit = escapedUnit(text, at);
    std::size_t next = at + 2;
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, at + 6))) {
      next = at + 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out.append(text.substr(copied, at - copied));
      out += "\\ufffd";
      copied = at + 6;
      next = at + 6;
      replaced = true;
    } else if (unit >= 0) {
      next = at + 6;
    }
    at = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  if (!replaced) {
    return std::nullopt;
  }
  out.append(text.substr(copied));
  return out;
}

} // namespace

std::optional<Json> parse(std::string_view text) {
  const std::string repaired = text::repairedUTF8(text);
  try {
    return ProtocolJSON::parse(repaired);
  } catch (const std::exception &) {
  }
  // A text refused for an unpaired surrogate reads with U+FFFD in its place, as ill-formed UTF-8
  // does.
  if (auto withReplacements = withUnpairedSurrogatesReplaced(repaired)) {
    try {
      return ProtocolJSON::parse(*withReplacements);
    } catch (const std::exception &) {
    }
  }
  return std::nullopt;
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
