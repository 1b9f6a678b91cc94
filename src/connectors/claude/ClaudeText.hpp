#pragma once

// Small text rules shared by the Claude files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::claude {

// A decimal integer in ASCII digits with an optional leading "+" or "-"; none for anything else
// or a value beyond 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text);

// The pieces between line breaks (LF, VT, FF, CR, NEL, U+2028, U+2029), empty pieces dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);

} // namespace kestro::claude
