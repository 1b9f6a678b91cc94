#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"

// Finding candidates in text. Patterns run over the text in UTF-16, so positions and ranges are
// UTF-16 offsets throughout; they only order and compare matches of the same text.

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/Text.hpp"

namespace kestro::TranscriptFileRefs {
namespace {

// The target of a Markdown link or image: "](", then "<target with spaces>" (group 1) or a plain
// target (group 2), an optional quoted title, ")".
constexpr const char *linkPattern =
    R"(\]\(\s*(?:<([^<>\n]+)>|([^\s()<>]+))(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\))";
// A code span on one line (group 1).
constexpr const char *codePattern = R"(`([^`\n]+)`)";
// A run of characters that may belong to a path written in running text: no white space, quotes,
// brackets, separators of prose, CJK punctuation, full-width forms or CJK letters.
constexpr const char *barePattern =
    R"([^\s"'`<>()\[\]{}|,;*\u201C\u201D\u2018\u2019\u2026\u3000-\u303F\uFF00-\uFFEF)"
    R"(\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]+)";
// A URL scheme and its colon at the start (a drive letter and colon match too).
constexpr const char *schemePattern = R"(^[A-Za-z][A-Za-z0-9+.\-]*:)";

std::unique_ptr<icu::RegexPattern> compile(const char *pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError error{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, error, status));
  if (U_FAILURE(status) || !compiled) {
    // The patterns are fixed: failing to compile them is a programming error.
    throw std::logic_error(std::string("file reference pattern does not compile: ") + pattern);
  }
  return compiled;
}

struct Patterns {
  std::unique_ptr<icu::RegexPattern> link = compile(linkPattern);
  std::unique_ptr<icu::RegexPattern> code = compile(codePattern);
  std::unique_ptr<icu::RegexPattern> bare = compile(barePattern);
  std::unique_ptr<icu::RegexPattern> scheme = compile(schemePattern);
};

const Patterns &patterns() {
  static const Patterns compiled;
  return compiled;
}

std::unique_ptr<icu::RegexMatcher> matcher(const icu::RegexPattern &pattern,
                                           const icu::UnicodeString &text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> made(pattern.matcher(text, status));
  if (U_FAILURE(status) || !made) {
    throw std::runtime_error("cannot match file reference pattern");
  }
  return made;
}

std::string utf8(const icu::UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

struct Range {
  int32_t start;
  int32_t end;
};

// Ranges later patterns must not look into, by start. They never overlap one another (links
// follow one another, and a span is added only where nothing is covered yet), so only the last
// range starting before a match can reach into it: a look-up costs a search, not a walk of every
// range, which kept a long message with many links busy for minutes.
class CoveredRanges {
public:
  void add(const Range &range) { ends_.emplace(range.start, range.end); }

  bool overlaps(const Range &range) const {
    auto after = ends_.lower_bound(range.end);
    if (after == ends_.begin()) {
      return false;
    }
    return std::prev(after)->second > range.start;
  }

private:
  std::map<int32_t, int32_t> ends_;
};

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separator.
bool hasLineBreak(std::string_view text) {
  for (char c : text) {
    if (c >= '\n' && c <= '\r') {
      return true;
    }
  }
  return text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool hasWhiteSpace(std::string_view text) {
  int32_t index = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), index, length, c);
    if (c >= 0 && text::isWhiteSpace(static_cast<char32_t>(c))) {
      return true;
    }
  }
  return false;
}

bool startsWithScheme(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto scheme = matcher(*patterns().scheme, unicode);
  UErrorCode status = U_ZERO_ERROR;
  return scheme->lookingAt(status) && U_SUCCESS(status);
}

bool isAcceptedExtension(std::string_view extension) {
  const std::string lower = text::asciiLowercased(extension);
  return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

// One candidate's text test: trimmed of spaces and tabs, at most 1024 characters on one line, no
// URL or scheme, and a last component with a name and an accepted extension.
std::optional<std::string> accept(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  if (raw.empty() || text::characterCount(raw) > maxCandidateLength || hasLineBreak(raw) ||
      raw.find("://") != std::string_view::npos || startsWithScheme(raw)) {
    return std::nullopt;
  }
  std::string_view name =
      raw.substr(raw.rfind('/') == std::string_view::npos ? 0 : raw.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !isAcceptedExtension(name.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::string(raw);
}

// Sentence punctuation after a bare path: trailing ".", ":", "!" and "?".
std::string_view trimTrailingPunctuation(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '.' || text.back() == ':' || text.back() == '!' || text.back() == '?')) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

std::vector<std::string> candidates(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const Patterns &all = patterns();
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  CoveredRanges covered;
  std::vector<std::pair<int32_t, std::string>> found;
  UErrorCode status = U_ZERO_ERROR;

  auto links = matcher(*all.link, unicode);
  while (links->find(status) && U_SUCCESS(status)) {
    Range range{links->start(status), links->end(status)};
    covered.add(range);
    int group = links->start(1, status) >= 0 ? 1 : 2;
    if (auto accepted = accept(utf8(links->group(group, status)))) {
      found.emplace_back(range.start, std::move(*accepted));
    }
  }

  auto spans = matcher(*all.code, unicode);
  while (spans->find(status) && U_SUCCESS(status)) {
    Range range{spans->start(status), spans->end(status)};
    if (covered.overlaps(range)) {
      continue;
    }
    if (auto accepted = accept(utf8(spans->group(1, status)))) {
      // A span with white space inside stays open to the bare words in it.
      if (!hasWhiteSpace(*accepted)) {
        covered.add(range);
      }
      found.emplace_back(range.start, std::move(*accepted));
    }
  }

  auto words = matcher(*all.bare, unicode);
  while (words->find(status) && U_SUCCESS(status)) {
    Range range{words->start(status), words->end(status)};
    if (covered.overlaps(range)) {
      continue;
    }
    std::string word = utf8(words->group(status));
    if (auto accepted = accept(trimTrailingPunctuation(word))) {
      found.emplace_back(range.start, std::move(*accepted));
    }
  }

  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (auto &[position, candidate] : found) {
    if (result.size() == maxCandidates) {
      break;
    }
    if (seen.insert(candidate).second) {
      result.push_back(std::move(candidate));
    }
  }
  return result;
}

} // namespace kestro::TranscriptFileRefs
