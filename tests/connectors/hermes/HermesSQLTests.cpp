/*
 * Checks how stored SQLite values turn into text, image counts and folder names, and how a stored
 * list of tool calls is parsed. The values are built in memory, so no database file is involved.
 * Content cases pass through `decode`, which folds text and images into one comparable value, and
 * `blob` supplies the byte columns that may start with the JSON marker. The table cases stream
 * their name into the assertion, so a failing row can be told from its neighbours.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesSQL.hpp"

namespace kestro::hermes {
namespace {

const std::string marker(HermesSQL::jsonContentMarker);
// A one-pixel image as a data address.
const std::string pixel = "data:image/png;base64,iVBORw0KGgo=";

// Two levels of absence are kept apart: a value that cannot be decoded gives no `Decoded`, while
// content that decodes but holds no text gives one with empty `text`. Marked "[{" is the first
// kind, an image with a non-data address the second.
struct Decoded {
  std::optional<std::string> text;
  std::size_t images = 0;
  bool operator==(const Decoded &) const = default;
};

std::optional<Decoded> decode(const SQLiteValue &value) {
  auto content = HermesSQL::content(&value);
  if (!content) {
    return std::nullopt;
  }
  return Decoded{HermesSQL::text(*content), HermesSQL::images(*content).size()};
}

// Copies the bytes as they are, so the lone 0xC3 in the repair case reaches the decoder unchanged.
SQLiteValue blob(const std::string &text) {
  return SQLiteValue::blob(SQLiteValue::Blob(text.begin(), text.end()));
}

TEST(HermesSQL, DecodesStoredContentIntoTextAndImages) {
  // Only the marker switches to JSON: a blob starting with plain "json:" stays text, quotes
  // included. Text parts are joined by a line feed, and an image between them adds no blank line,
  // so "a", image, "b" gives "a\nb" with one image.
  const struct {
    const char *name;
    SQLiteValue value;
    std::optional<Decoded> expected;
  } cases[] = {
      {"marked JSON string", blob(marker + R"("hello")"), Decoded{"hello", 0}},
      {"unmarked json: prefix", blob(R"(json:"hello")"), Decoded{R"(json:"hello")", 0}},
      {"marked malformed JSON", blob(marker + "[{"), std::nullopt},
      {"null", SQLiteValue::null(), std::nullopt},
      {"plain text column", SQLiteValue::text("plain"), Decoded{"plain", 0}},
      {"text, image and string elements",
       blob(marker + R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":")" +
            pixel + R"("}},"b"])"),
       Decoded{"a\nb", 1}},
      {"input_image with a bare address",
       blob(marker + R"([{"type":"input_image","image_url":")" + pixel + R"("}])"),
       Decoded{std::nullopt, 1}},
      {"reasoning contributes nothing, untyped text does",
       blob(marker + R"([{"type":"reasoning","text":"hidden"},{"text":"shown"}])"),
       Decoded{"shown", 0}},
      {"object content holding output_text",
       blob(marker + R"({"content":[{"type":"output_text","text":"deep"}]})"), Decoded{"deep", 0}},
      {"non-data address", blob(marker + R"([{"type":"image_url","image_url":"http://x/y.png"}])"),
       Decoded{std::nullopt, 0}},
      {"invalid UTF-8 is repaired", blob("caf\xC3"), Decoded{"caf\xEF\xBF\xBD", 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decode(c.value), c.expected) << c.name;
  }
}

TEST(HermesSQL, ColumnValuesAsTextAndFolders) {
  const SQLiteValue integer = SQLiteValue::integer(-5);
  const SQLiteValue real = SQLiteValue::real(1.5);
  const SQLiteValue blank = SQLiteValue::text("  \n ");
  const SQLiteValue folder = SQLiteValue::text(" /work/app \n");
  EXPECT_EQ(HermesSQL::text(&integer), "-5");
  EXPECT_EQ(HermesSQL::text(&real), std::nullopt);
  EXPECT_EQ(HermesSQL::text(nullptr), std::nullopt);
  EXPECT_EQ(HermesSQL::directory(&blank), std::nullopt);
  EXPECT_EQ(HermesSQL::directory(&folder), "/work/app");
}

TEST(HermesToolCalls, ParsesTheStoredListOfCalls) {
  using HermesToolCalls::Call;
  // One bad entry has two different effects. An object without a usable name drops only itself,
  // but a non-object such as 1 empties the whole list, including the valid "x" before it. Names
  // are trimmed, while argument text that stays text keeps its trailing space.
  const struct {
    const char *name;
    std::string text;
    std::vector<Call> expected;
  } cases[] = {
      {"function object with JSON arguments",
       R"([{"function":{"name":" terminal ","arguments":"{\"command\":\"ls\"}"}}])",
       {{"terminal", Json{{"command", "ls"}}}}},
      {"arguments that are not JSON stay text",
       R"([{"name":"search","arguments":"not json "}])",
       {{"search", Json("not json ")}}},
      {"blank arguments are none",
       R"([{"name":"noop","arguments":"   "}])",
       {{"noop", std::nullopt}}},
      {"a bare JSON value in the arguments text stays text",
       R"([{"name":"n","arguments":"5"}])",
       {{"n", Json("5")}}},
      {"object arguments are kept",
       R"([{"name":"n","arguments":{"a":1}}])",
       {{"n", Json{{"a", 1}}}}},
      {"calls without a usable name are dropped",
       R"([{"name":""},{"function":{"name":7}},{"name":"kept"}])",
       {{"kept", std::nullopt}}},
      {"an object instead of a list", R"({"name":"x"})", {}},
      {"not JSON", "tool_calls", {}},
      {"a list with a non-object", R"([{"name":"x"},1])", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(HermesToolCalls::parse(c.text), c.expected) << c.name;
  }
}

} // namespace
} // namespace kestro::hermes
