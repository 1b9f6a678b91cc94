#pragma once

// How the Claude files read JSON that Claude Code wrote: leniently (a value of the wrong type
// counts as missing) and with Claude Code's own key spellings; and how they write it: compact,
// keys sorted, "/" unescaped.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/LaxJSON.hpp"

namespace kestro::claude {

// The text parsed as JSON (ill-formed UTF-8 repaired first); none when it does not parse.
using LaxJSON::parse;
// The same, when the value is an object.
std::optional<Json> parseObject(std::string_view text);

// A member that is a string / a non-empty string; none otherwise (also for a non-object).
using LaxJSON::nonEmptyString;
using LaxJSON::stringMember;
// The first key, in order, that holds a non-empty string.
std::optional<std::string> firstNonEmptyString(const Json &object,
                                               std::initializer_list<std::string_view> keys);

// Compact text with sorted keys; throws EncodingError for a value that cannot be written.
std::string compactText(const Json &value);
// The same, "{}" when it cannot be written.
std::string compactObjectText(const Json &object);
// The text read as a JSON object; an empty object for anything else.
Json objectOrEmpty(std::string_view text);

// An array whose elements are all objects (an empty array included).
bool isListOfObjects(const Json &value);

} // namespace kestro::claude
