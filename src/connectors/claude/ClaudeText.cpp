/*
 * Parses signed decimal numbers and splits text into lines, in functions that keep no state.
 */
#include "connectors/claude/ClaudeText.hpp"

#include <charconv>

#include "util/Text.hpp"

namespace kestro::claude {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // `from_chars` alone would accept "12x" as 12, and "+-5" as -5 once the plus is removed; both
  // are refused here.
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Read with the sign, so that the most negative value fits.
  std::string digits = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  // A value beyond 64 bits gives an error here, not a clipped number.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

namespace {
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
} // namespace

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    auto point = text::codePointAt(text, at);
    // A byte that starts no readable code point is kept as it is and stepped over singly.
    std::size_t length = point ? point->length : 1;
    if (point && isLineBreak(point->value)) {
      // The LF of a CR LF pair finds `current` empty, so "a\r\nb" gives just "a" and "b".
      if (!current.empty()) {
        lines.push_back(std::move(current));
        current.clear();
      }
    } else {
      current.append(text.substr(at, length));
    }
    at += length;
  }
  if (!current.empty()) {
    lines.push_back(std::move(current));
  }
  return lines;
}

} // namespace kestro::claude
