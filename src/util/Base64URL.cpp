#include "util/Base64URL.hpp"

#include <array>

namespace kestro::Base64URL {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto &entry : table) {
    entry = -1;
  }
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  // The standard alphabet's two characters decode alike.
  table['+'] = 62;
  table['/'] = 63;
  return table;
}

constexpr auto decodeTable = makeDecodeTable();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t word = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                         std::uint32_t{bytes[i + 2]};
    out += alphabet[(word >> 18) & 63];
    out += alphabet[(word >> 12) & 63];
    out += alphabet[(word >> 6) & 63];
    out += alphabet[word & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t word = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(word >> 18) & 63];
    out += alphabet[(word >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t word = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(word >> 18) & 63];
    out += alphabet[(word >> 12) & 63];
    out += alphabet[(word >> 6) & 63];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                              bytes.size()));
}

std::optional<Bytes> decode(std::string_view text) {
  // Missing padding is restored first; after that the text must be well-formed standard
  // base64, whose last group of four ends in at most two "=".
  std::size_t remainder = text.size() % 4;
  if (remainder == 1) {
    return std::nullopt;
  }
  std::size_t restored = remainder == 0 ? 0 : 4 - remainder;
  std::size_t written = 0;
  while (written < text.size() && text[text.size() - 1 - written] == '=') {
    ++written;
  }
  if (written + restored > 2) {
    return std::nullopt;
  }
  std::string_view body = text.substr(0, text.size() - written);

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t word = 0;
  int bits = 0;
  for (char c : body) {
    std::int8_t value = decodeTable[static_cast<unsigned char>(c)];
    if (value < 0) {
      return std::nullopt;
    }
    word = (word << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((word >> bits) & 0xFF));
    }
  }
  return out;
}

} // namespace kestro::Base64URL
