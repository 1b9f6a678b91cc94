/*
 * Checks the lines exchanged with the Codex app-server in both directions, and the request ids
 * that tie an answer to its request. Received lines are parsed into a request, notification,
 * response or failure, or refused as a whole; outgoing messages are compared with their exact text
 * and log form. Ids may be numbers or strings, and their tagged key form has to keep the two apart
 * and read back to the same id.
 */
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "connectors/codex/CodexMessage.hpp"

namespace kestro::codex {
namespace {

using In = CodexIncomingMessage;
using Out = CodexOutgoingMessage;

CodexRequestId number(std::int64_t value) { return CodexRequestId::number(value); }
CodexRequestId text(std::string value) { return CodexRequestId::text(std::move(value)); }

TEST(CodexMessage, ClassifiesReceivedLines) {
  // A default JSONValue is JSON null, the value expected where a line leaves out its result or
  // params.
  const JSONValue null;
  // An expected nullopt means the whole line is refused. A missing part gets a default, while a
  // part of the wrong type is refused: an empty error object gives code 0 and a stock text, but a
  // code of "E" gives no message at all. An id of 1.5 is refused too, being neither an integer nor
  // a string.
  const struct {
    const char *line;
    std::optional<In> expected;
  } cases[] = {
      {R"({"id":1,"result":null})", In{In::Response{number(1), null}}},
      {R"({"id":1})", In{In::Response{number(1), null}}},
      {R"({"id":"x","error":{}})", In{In::Failure{text("x"), 0, "app-server 未说明原因"}}},
      {R"({"id":7,"error":{"code":-32601,"message":"no"}})",
       In{In::Failure{number(7), -32601, "no"}}},
      // The error wins over a result beside it; a null error counts as absent.
      {R"({"id":2,"result":{"ok":true},"error":{"code":5,"message":"m"}})",
       In{In::Failure{number(2), 5, "m"}}},
      {R"({"id":2,"error":null,"result":4})", In{In::Response{number(2), 4}}},
      {R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"t"}})",
       In{In::Notification{"turn/started", JSONValue::object({{"threadId", "t"}})}}},
      {R"({"method":"item/tool/requestUserInput","id":"r-1"})",
       In{In::Request{text("r-1"), "item/tool/requestUserInput", null}}},
      // A method wins over a result or an error.
      {R"({"id":3,"method":"m","params":[1],"result":2})",
       In{In::Request{number(3), "m", JSONValue::array({1})}}},
      // The app-server's own lines carry a time stamp beside the method.
      {R"({"method":"configWarning","params":{"summary":"s","details":null},"emittedAtMs":1797484528801})",
       In{In::Notification{"configWarning",
                           JSONValue::object({{"summary", "s"}, {"details", nullptr}})}}},
      {R"({"id":1.5,"result":0})", std::nullopt},
      {R"({"id":true,"method":"m"})", std::nullopt},
      {R"({"id":1,"error":{"code":"E"}})", std::nullopt},
      {R"({"id":1,"error":{"message":5}})", std::nullopt},
      {R"({"id":1,"error":"broken"})", std::nullopt},
      {R"({"method":7})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"params":{}})", std::nullopt},
      {R"({"id":1,"result":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    auto got = In::fromLine(c.line);
    // Stops the test on a mismatch, so that expected is known to hold a value when it is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.line << " gave " << got->logDescription();
    }
  }
}

TEST(CodexMessage, WritesSortedMembersWithoutJSONRPCMarker) {
  // Members come out sorted whatever order they were given in: threadId then cwd is written as cwd
  // then threadId, and error goes before id. Absent params are left out of the line, while an
  // empty object is written as {}.
  const struct {
    Out message;
    const char *line;
    const char *log;
  } cases[] = {
      {Out{Out::Request{number(3), "turn/start",
                        JSONValue::object({{"threadId", "t"}, {"cwd", "/a/b"}})}},
       R"({"id":3,"method":"turn/start","params":{"cwd":"/a/b","threadId":"t"}})",
       "request turn/start #3"},
      {Out{Out::Notification{"initialized", std::nullopt}}, R"({"method":"initialized"})",
       "notification initialized"},
      {Out{Out::Notification{"n", JSONValue::object({})}}, R"({"method":"n","params":{}})",
       "notification n"},
      {Out{Out::Response{text("abc"), JSONValue::object({{"decision", "accept"}})}},
       R"({"id":"abc","result":{"decision":"accept"}})", "response $abc"},
      {Out{Out::Failure{number(-5), -32601, "不支持"}},
       R"({"error":{"code":-32601,"message":"不支持"},"id":-5})", "error #-5 code=-32601"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.message.encoded(), c.line);
    EXPECT_EQ(c.message.logDescription(), c.log);
  }
  // JSON has no form for NaN. Building the message is allowed; the error comes when it is encoded.
  Out broken{Out::Request{number(1), "m", JSONValue(std::nan(""))}};
  EXPECT_THROW(broken.encoded(), EncodingError);
}

TEST(CodexRequestId, KeysAreDistinctPerCaseAndReadBack) {
  EXPECT_EQ(number(0).key(), "#0");
  EXPECT_EQ(text("0").key(), "$0");
  EXPECT_EQ(number(-5).key(), "#-5");
  // Four entries must remain, so equality has to tell number 0 from text "0", which share their
  // digits.
  std::unordered_set<CodexRequestId> table{number(0), text("0"), number(9), text("9")};
  EXPECT_EQ(table.size(), 4u);

  // The first character alone picks the case, so "$#1" is the text "#1". After "#" the rest must
  // be one whole signed 64-bit integer: 9223372036854775807 is the largest that fits and one more
  // gives nullopt. "#+12" reads as 12, although key() writes no plus sign.
  const struct {
    const char *key;
    std::optional<CodexRequestId> expected;
  } cases[] = {
      {"#12", number(12)},    {"#+12", number(12)},
      {"#-3", number(-3)},    {"#9223372036854775807", number(INT64_MAX)},
      {"#", std::nullopt},    {"#1a", std::nullopt},
      {"#+-1", std::nullopt}, {"#9223372036854775808", std::nullopt},
      {"$", text("")},        {"$#1", text("#1")},
      {"x1", std::nullopt},   {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CodexRequestId::fromKey(c.key), c.expected) << c.key;
  }
}

} // namespace
} // namespace kestro::codex
