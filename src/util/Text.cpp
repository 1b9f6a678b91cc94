#include "util/Text.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace kestro::text {
namespace {

// A character break iterator per thread: creating one is costly, using one is not.
icu::BreakIterator &characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) {
      throw std::runtime_error("ICU character break iterator unavailable");
    }
    return made;
  }();
  return *iterator;
}

// Runs `visit` with an iterator positioned over the text (offsets are UTF-8 byte offsets).
template <typename Visit> auto withBreaks(std::string_view utf8, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU cannot open UTF-8 text");
  }
  icu::BreakIterator &iterator = characterIterator();
  iterator.setText(&text, status);
  if (U_FAILURE(status)) {
    utext_close(&text);
    throw std::runtime_error("ICU cannot iterate text");
  }
  auto result = visit(iterator);
  utext_close(&text);
  return result;
}

} // namespace

std::size_t characterCount(std::string_view utf8) {
  if (utf8.empty()) {
    return 0;
  }
  // ASCII text, the usual case for ids: every character is a cluster of its own, except a
  // carriage return followed by a line feed, which is one.
  std::size_t crlf = 0;
  bool ascii = true;
  for (std::size_t i = 0; i < utf8.size() && ascii; ++i) {
    ascii = static_cast<unsigned char>(utf8[i]) < 0x80;
    crlf += utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n';
  }
  if (ascii) {
    return utf8.size() - crlf;
  }
  return withBreaks(utf8, [](icu::BreakIterator &it) {
    std::size_t count = 0;
    it.first();
    while (it.next() != icu::BreakIterator::DONE) {
      ++count;
    }
    return count;
  });
}

std::string prefix(std::string_view utf8, std::size_t count) {
  if (utf8.empty() || count == 0) {
    return {};
  }
  if (utf8.size() <= count) {
    return std::string(utf8); // every character takes a byte at least
  }
  return withBreaks(utf8, [&](icu::BreakIterator &it) {
    int32_t end = it.first();
    for (std::size_t i = 0; i < count; ++i) {
      int32_t next = it.next();
      if (next == icu::BreakIterator::DONE) {
        return std::string(utf8);
      }
      end = next;
    }
    return std::string(utf8.substr(0, static_cast<std::size_t>(end)));
  });
}

std::string suffix(std::string_view utf8, std::size_t count) {
  if (utf8.empty() || count == 0) {
    return {};
  }
  if (utf8.size() <= count) {
    return std::string(utf8); // every character takes a byte at least
  }
  return withBreaks(utf8, [&](icu::BreakIterator &it) {
    int32_t start = it.last();
    for (std::size_t i = 0; i < count; ++i) {
      int32_t previous = it.previous();
      if (previous == icu::BreakIterator::DONE) {
        return std::string(utf8);
      }
      start = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(start)));
  });
}

bool isWhiteSpace(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isSpaceSeparator(char32_t codePoint) {
  return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

std::optional<CodePoint> codePointAt(std::string_view utf8, std::size_t at) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  auto next = static_cast<int32_t>(at);
  if (next >= length) {
    return std::nullopt;
  }
  UChar32 c;
  U8_NEXT(bytes, next, length, c);
  if (c < 0) {
    return std::nullopt;
  }
  return CodePoint{static_cast<char32_t>(c), static_cast<std::size_t>(next) - at};
}

std::optional<CodePoint> codePointBefore(std::string_view utf8, std::size_t end) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(utf8.data());
  auto start = static_cast<int32_t>(end);
  if (start <= 0 || end > utf8.size()) {
    return std::nullopt;
  }
  UChar32 c;
  U8_PREV(bytes, 0, start, c);
  if (c < 0) {
    return std::nullopt;
  }
  return CodePoint{static_cast<char32_t>(c), end - static_cast<std::size_t>(start)};
}

std::string_view trimmedWhere(std::string_view utf8, bool (*strip)(char32_t)) {
  std::size_t start = 0;
  while (auto c = codePointAt(utf8, start)) {
    if (!strip(c->value)) {
      break;
    }
    start += c->length;
  }
  std::size_t end = utf8.size();
  while (end > start) {
    auto c = codePointBefore(utf8, end);
    if (!c || !strip(c->value)) {
      break;
    }
    end -= c->length;
  }
  return utf8.substr(start, end - start);
}

std::string_view trimmedBlanksAndTabs(std::string_view text) {
  auto blankOrTab = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blankOrTab(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blankOrTab(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string trimmed(std::string_view utf8) { return std::string(trimmedWhere(utf8, isWhiteSpace)); }

bool isBlank(std::string_view utf8) { return trimmed(utf8).empty(); }

bool isValidUTF8(std::string_view bytesView) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(bytesView.data());
  const auto length = static_cast<int32_t>(bytesView.size());
  // A plain ASCII beginning (often the whole text) needs no decoding.
  int32_t at = 0;
  while (at < length && bytes[at] < 0x80) {
    ++at;
  }
  while (at < length) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

std::string repairedUTF8(std::string_view bytesView) {
  if (isValidUTF8(bytesView)) {
    return std::string(bytesView);
  }
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto *bytes = reinterpret_cast<const uint8_t *>(bytesView.data());
  const auto length = static_cast<int32_t>(bytesView.size());
  std::string out;
  out.reserve(bytesView.size() + 16);
  int32_t at = 0;
  while (at < length) {
    const int32_t start = at;
    UChar32 c;
    // On an ill-formed sequence U8_NEXT steps over its longest valid beginning (at least a byte).
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      out += replacement;
    } else {
      out.append(
          bytesView.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  return out;
}

namespace {

// The length of a colour or style sequence at `at`; 0 when none starts there.
std::size_t colourSequenceLength(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "\x1b[") {
    return 0;
  }
  std::size_t end = at + 2;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
    ++end;
  }
  return end < text.size() && text[end] == 'm' ? end + 1 - at : 0;
}

} // namespace

std::string withControlsReplaced(std::string_view text, bool keepColours) {
  const std::string valid = repairedUTF8(text);
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string shown;
  shown.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    if (const std::size_t colour = keepColours ? colourSequenceLength(valid, at) : 0; colour > 0) {
      shown.append(valid, at, colour);
      at += colour;
    } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      shown += replacement;
      ++at;
    } else if (byte == 0xc2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls (0xC2 0x80 to 0xC2 0x9F in valid UTF-8).
      shown += replacement;
      at += 2;
    } else {
      shown += valid[at];
      ++at;
    }
  }
  return shown;
}

std::string nfc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU NFC normalizer unavailable");
  }
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString normal = normalizer->normalize(source, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU cannot normalise text");
  }
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::vector<std::string> splitDroppingEmpty(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      parts.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string> &parts, char separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      result += separator;
    }
    result += parts[i];
  }
  return result;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = asciiLower(c);
  }
  return out;
}

std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = asciiUpper(c);
  }
  return out;
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

} // namespace kestro::text
