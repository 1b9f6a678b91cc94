#pragma once

// Standard base64 (RFC 4648: "A–Z a–z 0–9 + /") with its "=" padding, as image blocks, Basic
// authentication and release signatures carry it. The wire's own form is Base64URL.

#include <optional>
#include <string>
#include <string_view>

#include "util/Base64URL.hpp"

namespace kestro::Base64 {

std::string encode(std::string_view bytes);

// Nothing unless the length is a multiple of 4, "=" stands only in the last one or two places
// and every other character is of the alphabet.
std::optional<Bytes> decode(std::string_view text);

} // namespace kestro::Base64
