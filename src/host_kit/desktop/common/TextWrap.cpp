/*
 * Wraps text in two stages: ICU splits each paragraph into words, with punctuation glued to its
 * neighbour, and a greedy loop then fills lines with those words. The caller's measure function
 * decides what fits, so nothing here depends on a font.
 */
#include "host_kit/desktop/common/TextWrap.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/Text.hpp"

namespace kestro {

namespace {

std::string utf8(const icu::UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The line-breaking class of a piece's first (or last) code point.
int breakClass(const icu::UnicodeString &piece, bool last) {
  const UChar32 c = last ? piece.char32At(piece.length() - 1) : piece.char32At(0);
  return u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
}

// Pieces that may not start a line (closing marks, stops, commas, colons) or end one (opening
// marks); blanks stay with what they follow.
bool clingsToPrevious(const icu::UnicodeString &piece) {
  switch (breakClass(piece, false)) {
  case U_LB_CLOSE_PUNCTUATION:
  case U_LB_CLOSE_PARENTHESIS:
  case U_LB_EXCLAMATION:
  case U_LB_INFIX_NUMERIC:
  case U_LB_NONSTARTER:
  case U_LB_SPACE:
  case U_LB_CONDITIONAL_JAPANESE_STARTER:
    return true;
  default:
    return false;
  }
}

// Looks at the last code point, because a piece's end decides what may follow it.
bool clingsToNext(const icu::UnicodeString &piece) {
  return breakClass(piece, true) == U_LB_OPEN_PUNCTUATION;
}

// The words of one paragraph, with punctuation joined to the word it belongs to.
std::vector<std::string> words(const icu::UnicodeString &paragraph) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createWordInstance(icu::Locale::getSimplifiedChinese(), status));
  std::vector<icu::UnicodeString> pieces;
  // Without a word iterator the whole paragraph becomes one piece and stays unbroken on one line.
  if (U_FAILURE(status)) {
    pieces.push_back(paragraph);
  } else {
    iterator->setText(paragraph);
    for (std::int32_t start = iterator->first(), end = iterator->next();
         end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
      // These substrings may share the paragraph's buffer, so it must outlive them; the UTF-8
      // strings returned are copies of their own.
      pieces.push_back(paragraph.tempSubStringBetween(start, end));
    }
  }
  std::vector<icu::UnicodeString> joined;
  bool glueNext = false;
  for (const auto &piece : pieces) {
    // The pieces "（", "粘贴" and "）" become one word: the opening mark sets glueNext, the closing
    // mark clings backwards. A mark at the very start has nothing to join and begins a word
    // itself.
    if (!joined.empty() && (glueNext || clingsToPrevious(piece))) {
      joined.back() += piece;
    } else {
      joined.push_back(piece);
    }
    glueNext = clingsToNext(piece);
  }
  std::vector<std::string> out;
  for (const auto &word : joined) {
    out.push_back(utf8(word));
  }
  return out;
}

} // namespace

std::vector<std::string> wrapWords(std::string_view text, int width,
                                   const std::function<int(std::string_view)> &measure) {
  std::vector<std::string> lines;
  for (const auto &paragraph : text::splitDroppingEmpty(text, "\n")) {
    std::string line;
    for (const auto &word : words(icu::UnicodeString::fromUTF8(paragraph))) {
      // Trimmed before measuring, so a trailing blank never forces a break. At 10 pixels a
      // character and a width of 50, "ab cd " fits as "ab cd", and adding "ef" starts a new line.
      // An empty line takes its word unmeasured, which lets an overlong word through.
      if (!line.empty() && measure(text::trimmed(line + word)) > width) {
        lines.push_back(text::trimmed(line));
        line.clear();
      }
      line += word;
    }
    if (!text::isBlank(line)) {
      lines.push_back(text::trimmed(line));
    }
  }
  return lines;
}

} // namespace kestro
