#pragma once

// The text form of blobs and keys on the wire: base64 with "-" and "_" in place of "+" and "/",
// written without "=" padding.

#include <array>
#include <cstddef>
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

// The six-bit value of a character of the URL alphabet; -1 for any other (the standard
// alphabet's "+" and "/" included).
int valueOf(char c);

// The length of the text of `byteCount` bytes.
constexpr std::size_t encodedLength(std::size_t byteCount) { return (byteCount * 4 + 2) / 3; }

// Writes the text of bytes given in pieces, in one pass, to `out`, which has room for the text
// of all of them (encodedLength of their total).
class Encoder {
public:
  explicit Encoder(char *out) : to_(out) {}
  void add(std::span<const std::uint8_t> bytes);
  // Writes the last, partial group; the encoder is then done.
  void finish();

private:
  char *to_;
  std::array<std::uint8_t, 3> pending_{};
  std::size_t pendingCount_ = 0;
};

// Decoding in slices, for callers that take the bytes piece by piece: `body` checks and removes
// the padding of a text (nothing where `decode` refuses it for its length or padding), and
// `decodeSlice` decodes a slice of the body that starts at a multiple of four characters and
// holds whole groups of four or ends where the body ends, to decodedLength(slice) bytes; false at
// a character outside the alphabet.
std::optional<std::string_view> body(std::string_view text);
constexpr std::size_t decodedLength(std::string_view slice) {
  return slice.size() / 4 * 3 + (slice.size() % 4 == 0 ? 0 : slice.size() % 4 - 1);
}
bool decodeSlice(std::string_view slice, std::uint8_t *out);

} // namespace Base64URL
} // namespace kestro
