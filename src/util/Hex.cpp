#include "util/Hex.hpp"

namespace kestro {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out += hexDigit(byte >> 4);
    out += hexDigit(byte);
  }
  return out;
}

std::string uuidText(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += hexDigit(bytes[i] >> 4);
    out += hexDigit(bytes[i]);
  }
  return out;
}

} // namespace kestro
