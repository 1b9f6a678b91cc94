// The protocol's own JSON writer and reader against the JSON library they stand in for: the same
// bytes out, the same values (and the same errors) in.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "TextEdits.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {
namespace {

// The reference bytes for the writer: -1 means no indentation, false leaves non-ASCII characters
// unescaped, and the replace handler writes U+FFFD for ill-formed UTF-8, where the default handler
// would throw.
std::string libraryText(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Equal values of equal types all the way down (the library counts 1 and 1.0 as equal).
bool sameTree(const Json &a, const Json &b) {
  // The library has separate types for signed, unsigned and floating numbers, so this also catches
  // a number that was read into the wrong one.
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // The sizes are already known to match, so testing one iterator against its end is enough for
    // both.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameTree(*ia, *ib)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_number_float()) {
    // Comparing the written text tells -0.0 from 0.0, which == treats as equal.
    return libraryText(a) == libraryText(b);
  }
  return a == b;
}

// Reads `text` both ways: the same value, or the same error message.
void expectReadAsTheLibraryReads(const std::string &text) {
  // After the first try block either this holds a value or expectedError holds a message; the
  // second block relies on that to tell agreement from disagreement.
  std::optional<Json> expected;
  std::string expectedError;
  try {
    expected = Json::parse(text);
  } catch (const Json::exception &error) {
    // The protocol's reader puts this sentence before the library's own message, so the whole text
    // can be compared, including the position the library reports.
    expectedError = std::string("The given data was not valid JSON: ") + error.what();
  }
  try {
    Json read = ProtocolJSON::parse(text);
    // A failed ASSERT returns from this function, so the empty optional is not dereferenced on the
    // next line.
    ASSERT_TRUE(expected) << "accepted what the library refuses: " << text;
    EXPECT_TRUE(sameTree(read, *expected)) << text;
  } catch (const DecodingError &error) {
    ASSERT_FALSE(expected) << "refused what the library reads: " << text << ": " << error.what();
    EXPECT_EQ(error.message(), expectedError) << text;
  }
}

// Built once, on first use, and shared by the writing and reading tests, so a string added here is
// checked in both directions.
const std::vector<std::string> &sampleStrings() {
  static const std::vector<std::string> strings = [] {
    // The last entry passes its length, 10, because the constructor without one would stop at the
    // zero byte and keep just "nul".
    std::vector<std::string> out = {
        "", "plain", "a\"quote", "back\\slash", "slash/", "\x7F", "tab\there\nand\r\b\f",
        "中文的提示：完成了", "emoji \xF0\x9F\x98\x80 end", "\xEF\xBF\xBD",
        // Ill-formed UTF-8: stray continuation, overlong, surrogate, beyond U+10FFFF, cut short.
        "bad \x80 byte", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "cut \xE4\xB8",
        "cut \xE4\xB8 in the middle and then more plain text", "\xC3\xA9\xFF\xC3\xA9",
        std::string("nul\0inside", 10)};
    // JSON does not allow bytes below 0x20 to stand raw in a string, so each has to come out
    // escaped, here with plain text on both sides.
    for (int c = 0; c < 0x20; ++c) {
      out.push_back("control " + std::string(1, static_cast<char>(c)) + " in a longer run of text");
    }
    // Special characters at every position of the eight-byte blocks the writer skips by.
    for (std::size_t at = 0; at < 17; ++at) {
      for (char special : {'"', '\\', '\n'}) {
        // With 24 bytes and positions 0 to 16, the special byte visits each place of the first two
        // blocks and the first byte of the third.
        std::string text(24, 'x');
        text[at] = special;
        out.push_back(text);
      }
      std::string text(24, 'y');
      // Three bytes replace three, so the length stays 24. At positions 6 and 7 the character lies
      // across a block edge: at 7 it fills bytes 7, 8 and 9.
      text.replace(at, 3, "\xE4\xB8\xAD");
      out.push_back(text);
    }
    return out;
  }();
  return strings;
}

TEST(ProtocolJSONText, WritesTheLibrarysBytes) {
  // The integers cover both ends of the signed range and the top of the unsigned one. The doubles
  // include values whose text is easy to get wrong: -0.0 must keep its sign, and 5.0 its fraction
  // so that it stays a floating number.
  std::vector<Json> values = {nullptr,
                              true,
                              false,
                              0,
                              -1,
                              42u,
                              std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max(),
                              0.1,
                              -0.0,
                              5.0,
                              1e300,
                              2.5e-308,
                              Json::array(),
                              Json::object()};
  for (const auto &text : sampleStrings()) {
    values.emplace_back(text);
    // Also used as an object key, since keys need the same escaping and the same repair of
    // ill-formed UTF-8 as values.
    values.push_back(Json::object({{text, Json::array({text, 1, nullptr})}}));
  }
  values.push_back(Json::parse(R"({"b":[1,{"z":null,"a":[]}],"a":{"x":"y"},"":0.5})"));
  for (const auto &value : values) {
    EXPECT_EQ(ProtocolJSON::encode(value), libraryText(value)) << libraryText(value);
  }
}

TEST(ProtocolJSONText, ReadsWhatTheLibraryReads) {
  // No outcome is written down here, because the library decides it for each text. Integers one
  // past the 64-bit limits, such as -9223372036854775809, become doubles there, while 1e400 is an
  // error; a repeated key keeps its last value.
  std::vector<std::string> texts = {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
                                    " \t\r\n[ 1 , 2 ]\n ",
                                    R"({"a":1,"a":2})",
                                    R"(["\u0041\u00e9\ud83d\ude00", "\ud800", "\/\b\f\n\r\t\"\\"])",
                                    "\xEF\xBB\xBF[1]",
                                    "-0",
                                    "0",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "1.5e3",
                                    "1E-2",
                                    "-0.0",
                                    "1e400",
                                    "[1e999999]",
                                    "01",
                                    "1.",
                                    ".5",
                                    "+1",
                                    "-",
                                    "1e",
                                    "1e+",
                                    "tru",
                                    "nul",
                                    "[1,]",
                                    R"({"a" 1})",
                                    "{,}",
                                    "[",
                                    "",
                                    "  ",
                                    "\"",
                                    "\"open",
                                    "[\"\x01\"]",
                                    "\"\xC3\xA9\"",
                                    "\"\xC0\x80\"",
                                    "\"\xED\xA0\x80\"",
                                    "[] x",
                                    "{}{}",
                                    "\"\\x\"",
                                    "\"\\u12\"",
                                    "NaN",
                                    "[Infinity]"};
  for (const auto &text : sampleStrings()) {
    // Each sample goes in twice: escaped by the library, which makes it well-formed, and then raw
    // between quotes, where a control byte, a lone quote or broken UTF-8 must give the library's
    // exact error.
    texts.push_back(libraryText(Json::array({text})));
    texts.push_back("\"" + text + "\"");
  }
  for (const auto &text : texts) {
    expectReadAsTheLibraryReads(text);
  }
  // Small random changes of well-formed documents: each one read both ways.
  const std::string seeds[] = {R"({"kind":"taskUpdated","task":{"id":"a:1","n":-12,"x":1.5e-3,)"
                               R"("ok":true,"none":null,"list":["中文","q\"\\/"]}})",
                               R"([0,-1,2.50,1e5,{"":[]},"\u00e9"])"};
  // Mostly structural characters, digits, letters of escapes and literals, and pieces of UTF-8
  // sequences, so that an edit tends to land close to valid JSON instead of making plain noise.
  const std::string bytes = "\"\\{}[]:,0123456789-+.eEuatrfnl \x80\xC3\xA9\xED\xF0\x01\x1F/";
  // The seed is fixed, so each run reads the same documents and a failure can be repeated.
  std::mt19937 random(20261217);
  for (int i = 0; i < 4000; ++i) {
    // The seeds take turns, 2000 documents each. Every edit starts from the untouched seed, as the
    // helper takes its text by value, so changes do not pile up.
    expectReadAsTheLibraryReads(fixtures::randomlyEdited(seeds[i % 2], bytes, random));
  }
}

TEST(ProtocolJSONText, RefusesNestingPastTheLimitInOnePass) {
  // nested(2, "1") gives [[1]], so the depth is the exact number of open arrays around the inner
  // text.
  const auto nested = [](std::size_t depth, const std::string &inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  const std::string tooDeep = "The given data was not valid JSON: nested too deeply.";
  // Turns the outcome into one string: the error message, or "parsed" when nothing was thrown.
  const auto errorOf = [](const std::string &text) {
    try {
      ProtocolJSON::parse(text);
    } catch (const DecodingError &error) {
      return error.message();
    }
    return std::string("parsed");
  };
  EXPECT_EQ(errorOf(nested(ProtocolJSON::maxDepth, "1")), "parsed");
  // The pair fixes the boundary: exactly maxDepth levels are read, and one more is refused.
  EXPECT_EQ(errorOf(nested(ProtocolJSON::maxDepth + 1, "1")), tooDeep);
  // A \u escape before the nesting sends the text to the library's parser: still limited.
  EXPECT_EQ(errorOf("[\"\\u0041\"," + nested(ProtocolJSON::maxDepth, "1") + "]"), tooDeep);
  // The outer object adds a level to the maxDepth arrays, so this passes the limit only if objects
  // are counted like arrays.
  EXPECT_EQ(errorOf("{\"a\":" + nested(ProtocolJSON::maxDepth, "{}") + "}"), tooDeep);
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(errorOf("[\"" + std::string(2000, '[') + "\"]"), "parsed");
}

} // namespace
} // namespace kestro
