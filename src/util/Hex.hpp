#pragma once

// Bytes as hexadecimal text.

#include <cstdint>
#include <span>
#include <string>

namespace kestro {

// Lower-case hexadecimal text of the bytes, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

// Sixteen bytes in the usual 36-character form of a UUID: lower-case hexadecimal in groups of
// 8-4-4-4-12 digits joined by "-".
std::string uuidText(std::span<const std::uint8_t, 16> bytes);

} // namespace kestro
