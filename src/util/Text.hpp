#pragma once

// Character-level text helpers. A "character" throughout the system is an extended grapheme
// cluster (what a reader sees as one letter, emoji or combined sign); "white space" is the
// Unicode White_Space property. Input is UTF-8; each ill-formed sequence counts as one character.
// Also here: UTF-8 decoding and repair, and the ASCII letter case of protocol texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::text {

// Number of characters in the text.
std::size_t characterCount(std::string_view utf8);

// The first `count` characters (the whole text when it is shorter).
std::string prefix(std::string_view utf8, std::size_t count);

// The last `count` characters (the whole text when it is shorter).
std::string suffix(std::string_view utf8, std::size_t count);

// The text without white space and line breaks at either end.
std::string trimmed(std::string_view utf8);

// The text without ASCII blanks and tabs at either end (the trimming of header values and
// command-line help columns).
std::string_view trimmedBlanksAndTabs(std::string_view text);

// True when the text is empty or holds only white space.
bool isBlank(std::string_view utf8);

// True when the code point at hand is Unicode white space (including line breaks).
bool isWhiteSpace(char32_t codePoint);

// True for a space separator (general category Zs): the blank, no-break space, the
// typographic spaces. Line breaks and tabs are not.
bool isSpaceSeparator(char32_t codePoint);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The bytes as UTF-8: each ill-formed sequence (the longest start of a valid one, or a single
// byte) becomes one U+FFFD; well-formed text comes back unchanged.
std::string repairedUTF8(std::string_view bytes);

// The text as a terminal or a window may show it when it came from outside: repaired UTF-8 in
// which every control character but the line feed and the tab (C0, DEL and C1) is U+FFFD, so
// that no part of it steers a terminal (a title, the clipboard, a carriage return that
// overwrites the line). With `keepColours`, colour and style sequences (ESC "[", digits and
// ";", "m") stay.
std::string withControlsReplaced(std::string_view text, bool keepColours = false);

// One decoded code point and the number of bytes it takes.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
// The code point that starts at byte `at`; nothing when the bytes there are ill-formed.
std::optional<CodePoint> codePointAt(std::string_view utf8, std::size_t at);
// The code point that ends just before byte `end`; nothing when the bytes there are ill-formed.
std::optional<CodePoint> codePointBefore(std::string_view utf8, std::size_t end);

// The text without the code points at either end for which `strip` holds; an ill-formed
// sequence ends the trimming on its side.
std::string_view trimmedWhere(std::string_view utf8, bool (*strip)(char32_t));

// Canonical composition (NFC); ill-formed input comes back with U+FFFD in place of bad bytes.
std::string nfc(std::string_view utf8);

// ASCII letter case, for protocol texts (schemes, host names, header names, methods): only A-Z
// and a-z change, every other byte stays as it is, so UTF-8 text passes through intact.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

// The pieces between any of the separator bytes, empty pieces dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, std::string_view separators);

// The parts with one separator between each two.
std::string joined(const std::vector<std::string> &parts, char separator);

} // namespace kestro::text
