/*
 * Checks how JSONValue parses text, converts between kinds, looks up members, compares, hashes and
 * writes itself out. Parsing chooses integer or floating by numeric value, while equality keeps
 * the two kinds apart, so the choice decides whether two values match. A failed lookup gives
 * nullptr and a refused number or boolean conversion gives nullopt, whereas malformed text and
 * unwritable numbers throw.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValueTest, DecodesEachFormToItsCase) {
  // 9223372036854775807 is the largest signed 64-bit value. One more no longer fits and becomes
  // floating, while the negative limit still fits.
  const struct {
    const char *text;
    JSONValue expected;
    Kind kind;
  } cases[] = {
      {"null", nullptr, Kind::null},
      {"true", true, Kind::boolean},
      {"1", 1, Kind::integer},
      {"1.5", 1.5, Kind::floating},
      {"\"1\"", "1", Kind::string},
      {"[]", JSONValue::Array{}, Kind::array},
      {"{}", JSONValue::Object{}, Kind::object},
      // Whole numbers within 64 bits are integers whatever their written form.
      {"2.0", 2, Kind::integer},
      {"1e3", 1000, Kind::integer},
      {"-0.0", 0, Kind::integer},
      {"9223372036854775807", INT64_MAX, Kind::integer},
      {"-9223372036854775808", INT64_MIN, Kind::integer},
      {"9223372036854775808", 9223372036854775808.0, Kind::floating},
      {"1e300", 1e300, Kind::floating},
  };
  for (const auto &c : cases) {
    JSONValue value = JSONValue::parse(c.text);
    EXPECT_EQ(value.kind(), c.kind) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
  }
}

// Local programs' text: a string cut inside a character, or a Node agent's escape of half an
// emoji, reads with U+FFFD in its place rather than losing the whole message.
TEST(JSONValueTest, ReadsCutCharactersAndUnpairedSurrogatesAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"a\ud83d"})", "a\xEF\xBF\xBD"},
      {R"({"t":"\ude00b"})", "\xEF\xBF\xBD"
                             "b"},
      {R"({"t":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"{\"t\":\"x\xE4\xB8\"}", "x\xEF\xBF\xBD"},
  };
  for (const auto &[text, shown] : cases) {
    const JSONValue value = JSONValue::parse(text);
    ASSERT_NE(value["t"], nullptr) << text;
    EXPECT_EQ(*value["t"]->stringValue(), shown) << text;
  }
}

TEST(JSONValueTest, RejectsTextThatIsNotJSONOrNestsTooDeeply) {
  EXPECT_THROW(JSONValue::parse("{\"a\":"), DecodingError);
  // The unpaired surrogate alone would be replaced, but the closing brace is missing, so the text
  // still fails.
  EXPECT_THROW(JSONValue::parse(R"({"a":"\ud83d")"), DecodingError);
  // The brackets balance, so depth alone is the reason to refuse this; unchecked recursion this
  // deep could exhaust the stack.
  EXPECT_THROW(JSONValue::parse(std::string(100000, '[') + std::string(100000, ']')),
               DecodingError);
}

TEST(JSONValueTest, AccessorsConvertOnlyWhereAllowed) {
  // 2^63 is exact as a double and one past INT64_MAX, so the range check must exclude it yet
  // accept -2^63, which is INT64_MIN.
  const double twoTo63 = 9223372036854775808.0;
  EXPECT_EQ(JSONValue(twoTo63).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(-twoTo63).intValue(), INT64_MIN);
  EXPECT_EQ(JSONValue(2.5).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(std::nan("")).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(std::numeric_limits<double>::infinity()).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(4.0).intValue(), 4);
  EXPECT_EQ(JSONValue("7").intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(3).doubleValue(), 3.0);
  EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue(false).boolValue(), false);
  EXPECT_EQ(JSONValue(true).intValue(), std::nullopt);
  EXPECT_EQ(JSONValue(1).stringValue(), nullptr);
  // A char makes a one-character string, not the integer 99.
  EXPECT_EQ(*JSONValue('c').stringValue(), "c");
  EXPECT_TRUE(JSONValue().isNull());
  EXPECT_FALSE(JSONValue(0).isNull());
  EXPECT_EQ(JSONValue(std::uint64_t{1} << 63).kind(), Kind::floating);
}

TEST(JSONValueTest, SubscriptsAndPaths) {
  JSONValue value = JSONValue::object(
      {{"a", JSONValue::array({1, 2})}, {"b", JSONValue::object({{"c", "deep"}})}});
  EXPECT_EQ(value.path(), &value);
  EXPECT_EQ(*value.path("b", "c"), "deep");
  EXPECT_EQ(value.path("a", "b"), nullptr) << "a is an array";
  EXPECT_EQ(value.path("missing"), nullptr);
  const JSONValue &list = *value["a"];
  EXPECT_EQ(*list[1], 2);
  EXPECT_EQ(list[-1], nullptr);
  EXPECT_EQ(list[2], nullptr);
  // Comparing addresses shows that the subscript points into the stored array, not at a copy.
  EXPECT_EQ(list[std::size_t{0}], &(*list.arrayValue())[0]);
  EXPECT_EQ(value[0], nullptr) << "not an array";
  EXPECT_EQ(list["a"], nullptr) << "not an object";

  const JSONValue &nested = *value["b"];
  ASSERT_NE(nested.stringMember("c"), nullptr);
  EXPECT_EQ(*nested.stringMember("c"), "deep");
  EXPECT_EQ(value.stringMember("b"), nullptr) << "an object, not a string";
  EXPECT_EQ(value.stringMember("missing"), nullptr);
  EXPECT_EQ(list.stringMember("a"), nullptr) << "not an object";
}

TEST(JSONValueTest, ObjectLiteralKeepsTheLastValueOfARepeatedKey) {
  JSONValue value = JSONValue::object({{"a", 1}, {"a", 2}});
  EXPECT_EQ(value.objectValue()->size(), 1u);
  EXPECT_EQ(*value["a"], 2);
}

TEST(JSONValueTest, EqualityAndHashing) {
  std::hash<JSONValue> hash;
  EXPECT_NE(JSONValue(1), JSONValue(1.0));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  // The two zeros differ in their sign bit yet compare equal, so hashing the raw bits would break
  // the rule that equal values hash alike.
  EXPECT_EQ(hash(JSONValue(0.0)), hash(JSONValue(-0.0)));
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
  EXPECT_NE(JSONValue(false), JSONValue(0));
  EXPECT_NE(JSONValue(), JSONValue(false));
  EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));

  // Members built in different orders: equal and hash alike.
  JSONValue::Object forward;
  forward.emplace("x", 1);
  forward.emplace("y", JSONValue::array({"a", nullptr}));
  JSONValue first(forward);
  JSONValue second = JSONValue::object({{"y", JSONValue::array({"a", nullptr})}, {"x", 1}});
  EXPECT_EQ(first, second);
  EXPECT_EQ(hash(first), hash(second));
  EXPECT_NE(first, JSONValue::object({{"x", 1}}));

  // Integer 1, floating 1.0 and the string "1" are mutually unequal, so together with the object
  // the set holds four.
  std::unordered_set<JSONValue> set{JSONValue(1), JSONValue(1.0), JSONValue("1"), first};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(second));
}

TEST(JSONValueTest, AcpLineIsOneCompactLineWithSortedKeys) {
  // Keys go in as b, a, z, n and come out as a, b, n, z. The line feed inside z is written as an
  // escape, since a raw one would split the line.
  JSONValue value = JSONValue::object(
      {{"b", 1}, {"a", "x/y"}, {"z", "line\nfeed"}, {"n", JSONValue::array({true, nullptr, 2.5})}});
  EXPECT_EQ(value.acpLineOrThrow(), R"({"a":"x/y","b":1,"n":[true,null,2.5],"z":"line\nfeed"})");
  // Read back, every number keeps its value.
  JSONValue numbers = JSONValue::array({1.0, -0.0, INT64_MAX, 1e300, 0.1});
  JSONValue back = JSONValue::parse(numbers.acpLineOrThrow());
  for (std::int64_t i = 0; i < 5; ++i) {
    // Compared as doubles because the kind may change: 1.0 is built as floating but reads back as
    // an integer.
    EXPECT_EQ(back[i]->doubleValue(), numbers[i]->doubleValue()) << i;
  }
  // JSON has no form for NaN or infinity. This NaN sits inside an array inside an object, so the
  // check must reach nested values.
  EXPECT_THROW(JSONValue::object({{"nan", JSONValue::array({std::nan("")})}}).acpLineOrThrow(),
               EncodingError);
  EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).acpLineOrThrow(), EncodingError);
}

TEST(JSONValueTest, RoundTripsThroughRecordCodecs) {
  JSONValue value = JSONValue::parse(R"({"id":7,"params":{"list":[1,"two",null,false,2.5]}})");
  EXPECT_EQ(JSONValue::parse(value.acpLineOrThrow()), value);
  EXPECT_EQ(ProtocolJSON::decode<JSONValue>(ProtocolJSON::encode(value)), value);
}

} // namespace
} // namespace kestro
