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
  // Sized once and written through a pointer, three bytes to four characters at a time.
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
  char *to = out.data();
  const std::uint8_t *from = bytes.data();
  const std::uint8_t *const whole = from + bytes.size() / 3 * 3;
  for (; from != whole; from += 3, to += 4) {
    const std::uint32_t word =
        (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | std::uint32_t{from[2]};
    to[0] = alphabet[word >> 18];
    to[1] = alphabet[(word >> 12) & 63];
    to[2] = alphabet[(word >> 6) & 63];
    to[3] = alphabet[word & 63];
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest != 0) {
    std::uint32_t word = std::uint32_t{from[0]} << 16;
    if (rest == 2) {
      word |= std::uint32_t{from[1]} << 8;
    }
    to[0] = alphabet[word >> 18];
    to[1] = alphabet[(word >> 12) & 63];
    if (rest == 2) {
      to[2] = alphabet[(word >> 6) & 63];
    }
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

  // Four characters to three bytes at a time; one check per block for a character outside the
  // alphabet. A last partial block of two or three characters gives one or two bytes.
  Bytes out(body.size() / 4 * 3 + (body.size() % 4 == 0 ? 0 : body.size() % 4 - 1));
  const auto *from = reinterpret_cast<const unsigned char *>(body.data());
  const auto *const whole = from + body.size() / 4 * 4;
  std::uint8_t *to = out.data();
  for (; from != whole; from += 4, to += 3) {
    const std::int32_t a = decodeTable[from[0]], b = decodeTable[from[1]], c = decodeTable[from[2]],
                       d = decodeTable[from[3]];
    if ((a | b | c | d) < 0) {
      return std::nullopt;
    }
    const auto word = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<std::uint8_t>(word >> 16);
    to[1] = static_cast<std::uint8_t>(word >> 8);
    to[2] = static_cast<std::uint8_t>(word);
  }
  const std::size_t rest = body.size() % 4;
  if (rest == 1) {
    // Not reachable past the padding rule above; a lone character would carry no whole byte.
    if (decodeTable[from[0]] < 0) {
      return std::nullopt;
    }
  } else if (rest >= 2) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const std::int32_t value = decodeTable[from[i]];
      if (value < 0) {
        return std::nullopt;
      }
      word |= static_cast<std::uint32_t>(value) << (18 - 6 * i);
    }
    to[0] = static_cast<std::uint8_t>(word >> 16);
    if (rest == 3) {
      to[1] = static_cast<std::uint8_t>(word >> 8);
    }
  }
  return out;
}

} // namespace kestro::Base64URL
