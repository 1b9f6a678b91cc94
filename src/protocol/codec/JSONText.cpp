#include "protocol/codec/JSONText.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/Hex.hpp"
#include "util/Text.hpp"

namespace kestro::JSONText {
namespace {

#if defined(__x86_64__)
// As skipPlainASCII below, thirty-two bytes at a time with AVX2.
__attribute__((target("avx2"))) const char *skipPlainASCIIWide(const char *at, const char *end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - at >= 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(block, quote), _mm256_cmpeq_epi8(block, backslash)),
        _mm256_cmpgt_epi8(space, block));
    if (const int mask = _mm256_movemask_epi8(special); mask != 0) {
      return at + __builtin_ctz(static_cast<unsigned>(mask));
    }
    at += 32;
  }
  return at;
}

bool hasAVX2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

#if defined(__SSE2__)
// One bit per byte of the 16 at `at` that is not plain printable ASCII: as signed bytes, control
// characters and every byte of 0x80 and above are below 0x20; then the quote and the backslash.
inline int specialBytes16(const char *at) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
  return _mm_movemask_epi8(special);
}
#endif

// The first position from `at` whose 8-byte block holds a byte that is not plain printable ASCII
// (a control character, the quote, the backslash or a byte of a multi-byte sequence): the
// strings of the wire are mostly long runs of plain characters, skipped here a word at a time.
const char *skipPlainASCII(const char *at, const char *end) {
#if defined(__x86_64__)
  // Long runs (sealed texts, long messages) take the wide steps.
  if (end - at >= 256 && hasAVX2()) {
    at = skipPlainASCIIWide(at, end);
    if (end - at >= 32) {
      return at;
    }
  }
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time.
  while (end - at >= 16) {
    if (const int mask = specialBytes16(at); mask != 0) {
      return at + __builtin_ctz(static_cast<unsigned>(mask));
    }
    at += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // Per byte: below 0x20, equal to the quote, equal to the backslash, or 0x80 and above. Each
    // test is exact about whether some byte of the word matches, which is all that is asked.
    const std::uint64_t special = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                   ((backslash - ones) & ~backslash) | word) &
                                  highs;
    if (special != 0) {
      break;
    }
    at += 8;
  }
  return at;
}

// True when the short text (up to 64 bytes) is plain printable ASCII without quote or
// backslash, checked in blocks that may overlap at the end rather than a byte at a time.
bool shortTextIsPlain(const char *at, std::size_t size) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto wordIsPlain = [&](const char *from) {
    std::uint64_t word;
    std::memcpy(&word, from, sizeof word);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    return ((((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
             ((backslash - ones) & ~backslash) | word) &
            highs) == 0;
  };
#if defined(__SSE2__)
  if (size >= 16) {
    const auto blockIsPlain = [](const char *from) { return specialBytes16(from) == 0; };
    for (std::size_t offset = 0; offset + 16 < size; offset += 16) {
      if (!blockIsPlain(at + offset)) {
        return false;
      }
    }
    return blockIsPlain(at + size - 16);
  }
#endif
  if (size >= 8) {
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
      if (!wordIsPlain(at + offset)) {
        return false;
      }
    }
    return wordIsPlain(at + size - 8);
  }
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(at[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

// Writes a parsed value as compact text, byte for byte as the JSON library's dump with sorted
// keys and U+FFFD for ill-formed UTF-8 would, but in one pass that copies runs of plain
// characters whole (sealed texts are long runs of them). Rare shapes (floating-point numbers,
// strings with ill-formed UTF-8) are handed to the library itself.
class TextWriter {
public:
  explicit TextWriter(std::string &out) : out_(out) {}

  // False at a non-finite number; the caller then reports it with its path.
  bool write(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
      out_ += "null";
      return true;
    case Json::value_t::boolean:
      out_ += value.get_ref<const Json::boolean_t &>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      number(value.get_ref<const Json::number_integer_t &>());
      return true;
    case Json::value_t::number_unsigned:
      number(value.get_ref<const Json::number_unsigned_t &>());
      return true;
    case Json::value_t::number_float:
      if (!std::isfinite(value.get_ref<const Json::number_float_t &>())) {
        return false;
      }
      out_ += value.dump();
      return true;
    case Json::value_t::string:
      string(value.get_ref<const Json::string_t &>());
      return true;
    case Json::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const auto &element : value.get_ref<const Json::array_t &>()) {
        if (!first) {
          out_ += ',';
        }
        first = false;
        if (!write(element)) {
          return false;
        }
      }
      out_ += ']';
      return true;
    }
    case Json::value_t::object: {
      out_ += '{';
      bool first = true;
      for (const auto &[key, member] : value.get_ref<const Json::object_t &>()) {
        if (!first) {
          out_ += ',';
        }
        first = false;
        string(key);
        out_ += ':';
        if (!write(member)) {
          return false;
        }
      }
      out_ += '}';
      return true;
    }
    default:
      out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return true;
    }
  }

  void writeString(std::string_view text) { string(text); }

private:
  template <typename Integer> void number(Integer value) {
    std::array<char, 24> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out_.append(digits.data(), end);
  }

  // Bytes copied as they are: printable ASCII but the quote and the backslash, and (in valid
  // UTF-8) every byte of a multi-byte sequence.
  static constexpr std::array<bool, 256> plainBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 256; ++c) {
      table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return table;
  }();

  static constexpr std::size_t longText = 4096;
  static constexpr std::size_t longTextSlack = 4096;

  static bool plainASCII(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && plainBytes[byte];
  }

  void string(std::string_view text) {
    // Short texts (keys, ids, wire words, times) are checked in a few blocks and written whole.
    if (text.size() <= 64) {
      if (shortTextIsPlain(text.data(), text.size())) {
        std::array<char, 66> quoted;
        quoted[0] = '"';
        std::memcpy(quoted.data() + 1, text.data(), text.size());
        quoted[text.size() + 1] = '"';
        out_.append(quoted.data(), text.size() + 2);
        return;
      }
    }
    const std::size_t start = out_.size();
    const char *at = text.data();
    const char *const end = at + text.size();
    // Most texts (keys, ids, sealed blobs) are plain ASCII throughout: written in one piece.
    const char *plainEnd = skipPlainASCII(at, end);
    while (plainEnd != end && plainASCII(*plainEnd)) {
      ++plainEnd;
    }
    if (plainEnd == end) {
      // A long text (a sealed blob) gets room for what usually follows it as well, so that
      // the closing members of its record do not copy the whole text again to grow the buffer.
      if (text.size() >= longText) {
        out_.reserve(start + text.size() + 2 + longTextSlack);
        out_ += '"';
        out_.append(text);
        out_ += '"';
        return;
      }
      out_.resize(start + text.size() + 2);
      char *to = out_.data() + start;
      to[0] = '"';
      std::memcpy(to + 1, text.data(), text.size());
      to[text.size() + 1] = '"';
      return;
    }
    out_ += '"';
    const char *run = at;
    bool utf8Checked = false;
    for (;;) {
      at = skipPlainASCII(at, end);
      if (at == end) {
        break;
      }
      const auto c = static_cast<unsigned char>(*at);
      if (plainBytes[c]) {
        // A multi-byte sequence is copied as it stands once the whole text is known to be
        // well-formed UTF-8; an ill-formed text is left to the library's replacement rules.
        if (c >= 0x80 && !utf8Checked) {
          if (!text::isValidUTF8(std::string_view(at, static_cast<std::size_t>(end - at)))) {
            out_.resize(start);
            out_ += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
          }
          utf8Checked = true;
        }
        ++at;
        continue;
      }
      out_.append(run, at);
      escape(c);
      run = ++at;
    }
    out_.append(run, at);
    out_ += '"';
  }

  void escape(unsigned char c) {
    switch (c) {
    case '"':
      out_ += "\\\"";
      break;
    case '\\':
      out_ += "\\\\";
      break;
    case '\b':
      out_ += "\\b";
      break;
    case '\f':
      out_ += "\\f";
      break;
    case '\n':
      out_ += "\\n";
      break;
    case '\r':
      out_ += "\\r";
      break;
    case '\t':
      out_ += "\\t";
      break;
    default: {
      const char escaped[] = {'\\', 'u', '0', '0', hexDigit(c >> 4), hexDigit(c)};
      out_.append(escaped, sizeof escaped);
    }
    }
  }

  std::string &out_;
};

// The library's own document builder, refusing nesting deeper than ProtocolJSON::maxDepth as it
// goes, so that a hostile document is refused before anything recursive walks it.
class DepthLimitedBuilder {
public:
  explicit DepthLimitedBuilder(Json &result) : builder_(result, true) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t &text) {
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t &value) { return builder_.string(value); }
  bool binary(Json::binary_t &value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) {
    enter();
    return builder_.start_object(elements);
  }
  bool key(Json::string_t &value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return builder_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string &token, const Exception &error) {
    return builder_.parse_error(position, token, error);
  }

private:
  void enter() {
    if (++depth_ > ProtocolJSON::maxDepth) {
      throw NestedTooDeep{};
    }
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t depth_ = 0;
};

// The lexical steps both readers of text share: white space, strings copied in runs of plain
// characters, and JSON's number grammar. Each step reads at `at_` and moves it past what it read;
// false means the text holds something the step does not take (the caller then gives up).
class Scanner {
public:
  Scanner(const char *&at, const char *end) : at_(at), end_(end) {}

  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
      ++at_;
    }
  }

  // A string at the opening quote, appended to `out` unescaped. A \u escape is not taken.
  bool string(std::string &out) {
    ++at_;
    const char *run = at_;
#if defined(__SSE2__)
    // Most strings are short and plain: their closing quote is found within a block or two.
    for (int block = 0; block < 4 && end_ - at_ >= 16; ++block) {
      if (const int mask = specialBytes16(at_); mask != 0) {
        at_ += __builtin_ctz(static_cast<unsigned>(mask));
        if (*at_ == '"') {
          out.append(run, static_cast<std::size_t>(at_ - run));
          ++at_;
          return true;
        }
        break;
      }
      at_ += 16;
    }
#endif
    for (;;) {
      at_ = skipPlainASCII(at_, end_);
      if (at_ == end_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*at_);
      if (plainBytes[c]) {
        ++at_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8Sequence();
        if (length == 0) {
          return false;
        }
        at_ += length;
        continue;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\' || ++at_ == end_) {
        return false;
      }
      switch (*at_++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;
      }
      run = at_;
    }
  }

  // A string at the opening quote made of plain printable ASCII only (no escape), in place.
  bool plainString(std::string_view &out) {
    const char *start = ++at_;
#if defined(__SSE2__)
    // Keys are short: the first block usually holds the closing quote.
    if (end_ - at_ >= 16) {
      if (const int mask = specialBytes16(at_); mask != 0) {
        at_ += __builtin_ctz(static_cast<unsigned>(mask));
        if (*at_ != '"') {
          return false;
        }
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
    }
#endif
    while (at_ != end_ && plainBytes[static_cast<unsigned char>(*at_)] &&
           static_cast<unsigned char>(*at_) < 0x80) {
      ++at_;
    }
    if (at_ == end_ || *at_ != '"') {
      return false;
    }
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // JSON's number grammar from the read position: `integer` tells whether it had neither
  // fraction nor exponent. The number's text is [start, at_).
  bool number(const char *&start, bool &integer, bool &negative) {
    start = at_;
    const auto digits = [&] {
      const char *first = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
        ++at_;
      }
      return at_ != first;
    };
    negative = at_ != end_ && *at_ == '-';
    if (negative) {
      ++at_;
    }
    if (at_ == end_) {
      return false;
    }
    if (*at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    integer = true;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      integer = false;
      if (!digits()) {
        return false;
      }
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      integer = false;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
        ++at_;
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() ||
        std::string_view(at_, text.size()) != text) {
      return false;
    }
    at_ += text.size();
    return true;
  }

protected:
  static constexpr std::array<bool, 256> plainBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) {
      table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return table;
  }();

  // The length of the well-formed UTF-8 sequence at the read position (no overlong forms, no
  // surrogates, nothing past U+10FFFF), or 0.
  std::size_t utf8Sequence() const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at_[i]); };
    const auto left = static_cast<std::size_t>(end_ - at_);
    const auto in = [](unsigned char c, unsigned char low, unsigned char high) {
      return c >= low && c <= high;
    };
    const unsigned char lead = byte(0);
    if (in(lead, 0xC2, 0xDF)) {
      return left >= 2 && in(byte(1), 0x80, 0xBF) ? 2 : 0;
    }
    if (in(lead, 0xE0, 0xEF)) {
      if (left < 3 || !in(byte(2), 0x80, 0xBF)) {
        return 0;
      }
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      return in(byte(1), low, high) ? 3 : 0;
    }
    if (in(lead, 0xF0, 0xF4)) {
      if (left < 4 || !in(byte(2), 0x80, 0xBF) || !in(byte(3), 0x80, 0xBF)) {
        return 0;
      }
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), low, high) ? 4 : 0;
    }
    return 0;
  }

  const char *&at_;
  const char *end_;
};

// The read position of a FastParser, placed before its Scanner so that it exists first.
struct ReadPosition {
  const char *position;
};

// Reads JSON text into a value in one pass, copying runs of plain string characters whole.
// It takes the common shapes only: where it meets anything else (a \u escape, a number out of
// double range, a byte-order mark, or an error of any kind) it gives up, and the caller reads the
// text with the library's parser instead, which gives the same value or its own error message.
// Values it does build are those the library builds: the same number types, the last of
// duplicate keys, the same strict UTF-8 rules.
class FastParser : ReadPosition, Scanner {
public:
  explicit FastParser(std::string_view text)
      : ReadPosition{text.data()}, Scanner(position, text.data() + text.size()) {}

  bool parse(Json &out) {
    skipSpace();
    if (!value(out, 0)) {
      return false;
    }
    skipSpace();
    return at_ == end_;
  }

private:
  bool value(Json &out, std::size_t depth) {
    if (at_ == end_) {
      return false;
    }
    switch (*at_) {
    case '{':
      return object(out, enter(depth));
    case '[':
      return array(out, enter(depth));
    case '"': {
      std::string text;
      if (!string(text)) {
        return false;
      }
      out = std::move(text);
      return true;
    }
    case 't':
      return literal("true", out, Json(true));
    case 'f':
      return literal("false", out, Json(false));
    case 'n':
      return literal("null", out, Json());
    default:
      return number(out);
    }
  }

  static std::size_t enter(std::size_t depth) {
    if (depth + 1 > ProtocolJSON::maxDepth) {
      throw NestedTooDeep{};
    }
    return depth + 1;
  }

  bool literal(std::string_view text, Json &out, Json value) {
    if (!word(text)) {
      return false;
    }
    out = std::move(value);
    return true;
  }

  bool object(Json &out, std::size_t depth) {
    ++at_;
    out = Json::object();
    auto &members = out.get_ref<Json::object_t &>();
    skipSpace();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string key;
      if (at_ == end_ || *at_ != '"' || !string(key)) {
        return false;
      }
      skipSpace();
      if (at_ == end_ || *at_ != ':') {
        return false;
      }
      ++at_;
      skipSpace();
      // Keys usually come sorted (every writer of the wire sorts them): the hint at the end
      // then places each without a search. A repeated key keeps its place and takes the new
      // value, as the library's parser does.
      Json &member = members.emplace_hint(members.end(), std::move(key), nullptr)->second;
      if (!value(member, depth)) {
        return false;
      }
      skipSpace();
      if (at_ == end_) {
        return false;
      }
      if (*at_ == ',') {
        ++at_;
      } else if (*at_ == '}') {
        ++at_;
        return true;
      } else {
        return false;
      }
    }
  }

  bool array(Json &out, std::size_t depth) {
    ++at_;
    out = Json::array();
    auto &elements = out.get_ref<Json::array_t &>();
    skipSpace();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!value(elements.emplace_back(), depth)) {
        return false;
      }
      skipSpace();
      if (at_ == end_) {
        return false;
      }
      if (*at_ == ',') {
        ++at_;
      } else if (*at_ == ']') {
        ++at_;
        return true;
      } else {
        return false;
      }
    }
  }

  // JSON's number grammar; integers that fit become the library's integer types (unsigned when
  // not negative), everything else a double.
  bool number(Json &out) {
    const char *start = nullptr;
    bool integer = false;
    bool negative = false;
    if (!Scanner::number(start, integer, negative)) {
      return false;
    }
    if (integer) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(start, at_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(start, at_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
    }
    double value = 0;
    auto [end, error] = std::from_chars(start, at_, value);
    if (error != std::errc() || end != at_) {
      return false;
    }
    out = value;
    return true;
  }
};

} // namespace

bool write(const Json &value, std::string &out) { return TextWriter(out).write(value); }

void writeString(std::string_view text, std::string &out) { TextWriter(out).writeString(text); }

std::optional<Json> readCommon(std::string_view text) {
  Json result;
  if (!FastParser(text).parse(result)) {
    return std::nullopt;
  }
  return result;
}

Json readWithLibrary(std::string_view text) {
  Json result;
  DepthLimitedBuilder builder(result);
  Json::sax_parse(text, &builder);
  return result;
}

} // namespace kestro::JSONText

namespace kestro {

using JSONText::Scanner;

bool JSONTextReader::stringAfterQuote(std::string &out) { return Scanner(at_, end_).string(out); }

bool JSONTextReader::plainStringAfterQuote(std::string_view &out) {
  return Scanner(at_, end_).plainString(out);
}

bool JSONTextReader::boolean(bool &out) {
  skipSpace();
  Scanner scan(at_, end_);
  if (scan.word("true")) {
    out = true;
    return true;
  }
  if (scan.word("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JSONTextReader::integer(bool &negative, std::int64_t &negativeValue, std::uint64_t &value) {
  skipSpace();
  Scanner scan(at_, end_);
  const char *start = nullptr;
  bool integer = false;
  if (!scan.number(start, integer, negative) || !integer) {
    return false;
  }
  // As the tree: a negative number is a signed integer, any other an unsigned one; beyond
  // 64 bits the tree holds a double, which is left to it.
  return negative ? std::from_chars(start, at_, negativeValue).ec == std::errc()
                  : std::from_chars(start, at_, value).ec == std::errc();
}

} // namespace kestro
