#pragma once

// The text form of blobs and keys on the wire: base64 with "-" and "_" in place of "+" and "/",
// written without "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

using Bytes = std::vector<std::uint8_t>;

namespace Base64URL {

// Standard base64, then "+" -> "-", "/" -> "_", and no "=".
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Accepts both alphabets, with or without padding. Nothing when the length leaves a remainder of
// 1 when divided by 4, or when any character (white space included) lies outside the alphabet.
std::optional<Bytes> decode(std::string_view text);

} // namespace Base64URL
} // namespace kestro
