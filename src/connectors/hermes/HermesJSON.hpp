#pragma once

// How the Hermes files read JSON that Hermes wrote: leniently, a value of the wrong kind counts as
// missing.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/ProtocolJSON.hpp"

namespace kestro::hermes {

// The text parsed as JSON (ill-formed UTF-8 repaired first, any top-level value); none when it
// does not parse.
std::optional<Json> parseJSON(std::string_view text);

// A member that is a string; none otherwise (also for a value that is not an object).
std::optional<std::string> stringMember(const Json &object, std::string_view key);

// The member itself; null when it is missing or the value is not an object.
const Json *member(const Json &object, std::string_view key);

} // namespace kestro::hermes
