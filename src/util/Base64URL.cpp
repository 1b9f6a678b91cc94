#include "util/Base64URL.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with SSSE3 (the bit moves and the alphabet by
// shuffles); the last step needs sixteen readable bytes, so at least a group is left over.
// Returns the number of groups done.
__attribute__((target("ssse3"))) std::size_t encodeGroupsSSSE3(const std::uint8_t *&from,
                                                               std::size_t groups, char *&to) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Per alphabet range of the six-bit value: what to add to it for its character.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
  std::size_t done = 0;
  for (; groups - done >= 6; done += 4, from += 12, to += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), text);
  }
  return done;
}

// Lanes of `c` from `low` to `high` (characters below 0x80, compared as signed bytes).
__attribute__((target("ssse3"))) inline __m128i inRange(__m128i c, char low, char high) {
  return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                       _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
}

__attribute__((target("ssse3"))) inline __m128i equal(__m128i c, char value) {
  return _mm_cmpeq_epi8(c, _mm_set1_epi8(value));
}

// Sixteen characters of either alphabet to twelve bytes per step with SSSE3; stops at a block
// with a character outside the alphabet (left to the plain loop) and while fewer than sixteen
// bytes of room remain. Returns the number of groups of four done.
__attribute__((target("ssse3"))) std::size_t
decodeGroupsSSSE3(const unsigned char *&from, std::size_t groups, std::uint8_t *&to) {
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; groups - done >= 6; done += 4, from += 16, to += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    const __m128i upper = inRange(c, 'A', 'Z');
    const __m128i lower = inRange(c, 'a', 'z');
    const __m128i digit = inRange(c, '0', '9');
    const __m128i plus = _mm_or_si128(equal(c, '+'), equal(c, '-'));
    const __m128i slash = _mm_or_si128(equal(c, '/'), equal(c, '_'));
    const __m128i valid =
        _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    if (_mm_movemask_epi8(valid) != 0xFFFF) {
      break;
    }
    // Letters and digits by their offset from the character; both pairs of signs by value.
    const __m128i offset = _mm_or_si128(_mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)),
                                                     _mm_and_si128(lower, _mm_set1_epi8(-71))),
                                        _mm_and_si128(digit, _mm_set1_epi8(4)));
    const __m128i signs = _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(62)),
                                       _mm_and_si128(slash, _mm_set1_epi8(63)));
    const __m128i six =
        _mm_or_si128(_mm_andnot_si128(_mm_or_si128(plus, slash), _mm_add_epi8(c, offset)), signs);
    const __m128i pairs = _mm_maddubs_epi16(six, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(words, pack));
  }
  return done;
}

// As encodeGroupsSSSE3, twenty-four bytes to thirty-two characters per step with AVX2. Each
// step reads from four bytes before its first byte, so the caller does the first two groups.
__attribute__((target("avx2"))) std::size_t encodeGroupsAVX2(const std::uint8_t *&fromRef,
                                                             std::size_t groups, char *&toRef) {
  const std::uint8_t *from = fromRef;
  char *to = toRef;
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14, 1,
                                          0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
  std::size_t done = 0;
  // Reads 28 bytes from four before `from`: at least ten groups (30 bytes) must remain.
  for (; groups - done >= 10; done += 8, from += 24, to += 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from - 4));
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                    _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), text);
  }
  fromRef = from;
  toRef = to;
  return done;
}

// As decodeGroupsSSSE3, thirty-two characters to twenty-four bytes per step with AVX2, for the
// URL alphabet only (what this system writes): nibble tables tell the valid characters and
// what to add to each for its value. A block with any other character, the standard
// alphabet's two included, is left to the plain loop.
__attribute__((target("avx2"))) std::size_t
decodeGroupsAVX2(const unsigned char *&fromRef, std::size_t groups, std::uint8_t *&toRef) {
  const unsigned char *from = fromRef;
  std::uint8_t *to = toRef;
  // By high nibble, a class bit: 2 ('-'), 3 (digits), 4 and 6 (letters from 1), 5 (letters
  // to 0xA and '_'), 7 (letters to 0xA), anything else (never valid).
  const __m256i classes =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // By low nibble, the classes in which it is not valid.
  const __m256i invalidIn =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3B, 0x3B,
                       0x3A, 0x3B, 0x33, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x3B, 0x3B, 0x3A, 0x3B, 0x33);
  // By high nibble (with 8 added for '_'), what to add to the character for its value.
  const __m256i offsets =
      _mm256_setr_epi8(0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, -32, 0, 0, 0, 0, 17, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, -32, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  // Stores 32 bytes for 24: at least eleven groups (33 bytes of room) must remain.
  for (; groups - done >= 11; done += 8, from += 32, to += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i low = _mm256_and_si256(c, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(classes, high),
                            _mm256_shuffle_epi8(invalidIn, low))) {
      break;
    }
    const __m256i underscore =
        _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('_')), _mm256_set1_epi8(8));
    const __m256i six =
        _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, _mm256_or_si256(high, underscore)));
    const __m256i pairs = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), bytes);
  }
  fromRef = from;
  toRef = to;
  return done;
}

bool hasAVX2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

bool hasSSSE3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

// Three bytes to four characters at a time, through a pointer; returns the end of the text.
char *encodeGroups(const std::uint8_t *from, std::size_t groups, char *to) {
#if defined(__x86_64__)
  if (hasAVX2() && groups > 12) {
    // The first two groups by hand: each wide step reads from four bytes before its own, which
    // must lie inside the text (one group is only three).
    to = encodeGroups(from, 2, to);
    from += 6;
    groups -= 2 + encodeGroupsAVX2(from, groups - 2, to);
  }
  if (hasSSSE3()) {
    groups -= encodeGroupsSSSE3(from, groups, to);
  }
#endif
  for (const std::uint8_t *const end = from + groups * 3; from != end; from += 3, to += 4) {
    const std::uint32_t word =
        (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | std::uint32_t{from[2]};
    to[0] = alphabet[word >> 18];
    to[1] = alphabet[(word >> 12) & 63];
    to[2] = alphabet[(word >> 6) & 63];
    to[3] = alphabet[word & 63];
  }
  return to;
}

// One or two bytes to two or three characters.
char *encodeRest(const std::uint8_t *from, std::size_t rest, char *to) {
  std::uint32_t word = std::uint32_t{from[0]} << 16;
  if (rest == 2) {
    word |= std::uint32_t{from[1]} << 8;
  }
  to[0] = alphabet[word >> 18];
  to[1] = alphabet[(word >> 12) & 63];
  if (rest == 2) {
    to[2] = alphabet[(word >> 6) & 63];
  }
  return to + rest + 1;
}

} // namespace

int valueOf(char c) {
  if (c == '+' || c == '/') {
    return -1;
  }
  return decodeTable[static_cast<unsigned char>(c)];
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(encodedLength(bytes.size()), '\0');
  char *to = encodeGroups(bytes.data(), bytes.size() / 3, out.data());
  if (const std::size_t rest = bytes.size() % 3; rest != 0) {
    encodeRest(bytes.data() + bytes.size() / 3 * 3, rest, to);
  }
  return out;
}

void Encoder::add(std::span<const std::uint8_t> bytes) {
  if (pendingCount_ != 0) {
    while (pendingCount_ < 3 && !bytes.empty()) {
      pending_[pendingCount_++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (pendingCount_ < 3) {
      return;
    }
    to_ = encodeGroups(pending_.data(), 1, to_);
    pendingCount_ = 0;
  }
  to_ = encodeGroups(bytes.data(), bytes.size() / 3, to_);
  for (std::size_t i = bytes.size() / 3 * 3; i < bytes.size(); ++i) {
    pending_[pendingCount_++] = bytes[i];
  }
}

void Encoder::finish() {
  if (pendingCount_ != 0) {
    to_ = encodeRest(pending_.data(), pendingCount_, to_);
    pendingCount_ = 0;
  }
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                              bytes.size()));
}

std::optional<std::string_view> body(std::string_view text) {
  // Missing padding is restored first; after that the text must be well-formed standard
  // base64, whose last group of four ends in at most two "=".
  const std::size_t remainder = text.size() % 4;
  if (remainder == 1) {
    return std::nullopt;
  }
  const std::size_t restored = remainder == 0 ? 0 : 4 - remainder;
  std::size_t written = 0;
  while (written < text.size() && text[text.size() - 1 - written] == '=') {
    ++written;
  }
  if (written + restored > 2) {
    return std::nullopt;
  }
  return text.substr(0, text.size() - written);
}

bool decodeSlice(std::string_view slice, std::uint8_t *to) {
  // Four characters to three bytes at a time; one check per block for a character outside the
  // alphabet. A last partial block of two or three characters gives one or two bytes.
  const auto *from = reinterpret_cast<const unsigned char *>(slice.data());
  const auto *const whole = from + slice.size() / 4 * 4;
#if defined(__x86_64__)
  std::size_t groups = slice.size() / 4;
  if (hasAVX2()) {
    groups -= decodeGroupsAVX2(from, groups, to);
  }
  if (hasSSSE3()) {
    decodeGroupsSSSE3(from, groups, to);
  }
#endif
  for (; from != whole; from += 4, to += 3) {
    const std::int32_t a = decodeTable[from[0]], b = decodeTable[from[1]], c = decodeTable[from[2]],
                       d = decodeTable[from[3]];
    if ((a | b | c | d) < 0) {
      return false;
    }
    const auto word = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<std::uint8_t>(word >> 16);
    to[1] = static_cast<std::uint8_t>(word >> 8);
    to[2] = static_cast<std::uint8_t>(word);
  }
  const std::size_t rest = slice.size() % 4;
  if (rest == 1) {
    // Not reachable past the padding rule; a lone character would carry no whole byte.
    return decodeTable[from[0]] >= 0;
  }
  if (rest >= 2) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const std::int32_t value = decodeTable[from[i]];
      if (value < 0) {
        return false;
      }
      word |= static_cast<std::uint32_t>(value) << (18 - 6 * i);
    }
    to[0] = static_cast<std::uint8_t>(word >> 16);
    if (rest == 3) {
      to[1] = static_cast<std::uint8_t>(word >> 8);
    }
  }
  return true;
}

std::optional<Bytes> decode(std::string_view text) {
  const auto slice = body(text);
  if (!slice) {
    return std::nullopt;
  }
  Bytes out(decodedLength(*slice));
  if (!decodeSlice(*slice, out.data())) {
    return std::nullopt;
  }
  return out;
}

} // namespace kestro::Base64URL
