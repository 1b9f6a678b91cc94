#pragma once

// How the Hermes files read JSON that Hermes wrote: leniently, a value of the wrong kind counts as
// missing.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/LaxJSON.hpp"

namespace kestro::hermes {

using LaxJSON::member;
using LaxJSON::stringMember;

} // namespace kestro::hermes
