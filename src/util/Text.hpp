#pragma once

// Character-level text helpers. A "character" throughout the system is an extended grapheme
// cluster (what a reader sees as one letter, emoji or combined sign); "white space" is the
// Unicode White_Space property. Input is UTF-8; each ill-formed sequence counts as one character.

#include <cstddef>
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

// True when the text is empty or holds only white space.
bool isBlank(std::string_view utf8);

// True when the code point at hand is Unicode white space (including line breaks).
bool isWhiteSpace(char32_t codePoint);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// Canonical composition (NFC); ill-formed input comes back with U+FFFD in place of bad bytes.
std::string nfc(std::string_view utf8);

// The pieces between any of the separator bytes, empty pieces dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, std::string_view separators);

// The parts with one separator between each two.
std::string joined(const std::vector<std::string> &parts, char separator);

} // namespace kestro::text
