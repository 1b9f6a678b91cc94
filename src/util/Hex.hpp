#pragma once

// Bytes as hexadecimal text.

#include <cstdint>
#include <span>
#include <string>

namespace kestro {

// The digit of a value from 0 to 15 (higher bits are ignored), lower or upper case.
constexpr char hexDigit(unsigned value) { return "0123456789abcdef"[value & 0x0f]; }
constexpr char upperHexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0f]; }

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexValue(char32_t c) {
  if (c >= '0' && c <= '9') {
    return static_cast<int>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<int>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<int>(c - 'A' + 10);
  }
  return -1;
}

// Lower-case hexadecimal text of the bytes, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

// Sixteen bytes in the usual 36-character form of a UUID: lower-case hexadecimal in groups of
// 8-4-4-4-12 digits joined by "-".
std::string uuidText(std::span<const std::uint8_t, 16> bytes);

} // namespace kestro
