#pragma once

// Reading JSON that another program wrote, leniently: text that does not parse gives none, and a
// member that is missing, of the wrong kind, or asked of a value that is not an object counts as
// missing. Records of our own wire are read strictly through `JSONReader` instead.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::LaxJSON {

// The text parsed as JSON (ill-formed UTF-8 repaired first, any top-level value); a \u escape
// of an unpaired surrogate reads as U+FFFD. None when it does not parse.
std::optional<Json> parse(std::string_view text);

// The member itself; null when it is missing or the value (or the pointer) is not an object.
const Json *member(const Json &object, std::string_view key);
const Json *member(const Json *object, std::string_view key);

// A member that is an object; null otherwise.
const Json *objectMember(const Json *object, std::string_view key);

// The text of a member that is a string; null otherwise.
const std::string *textMember(const Json &object, std::string_view key);
const std::string *textMember(const Json *object, std::string_view key);

// A member that is a string / a non-empty string; none otherwise.
std::optional<std::string> stringMember(const Json &object, std::string_view key);
std::optional<std::string> nonEmptyString(const Json &object, std::string_view key);

} // namespace kestro::LaxJSON
