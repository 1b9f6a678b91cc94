/*
 * Feeds pieces of line-delimited JSON to `HermesStreamReader` and checks the session id that
 * `consume` hands back and the result that `finish` builds from the lines and the exit status.
 * Pieces may end anywhere, since the reader holds an incomplete line until its line feed or the
 * finish arrives. `finish` comes last: output consumed after it reports nothing.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/hermes/HermesStreamReader.hpp"

namespace kestro::hermes {
namespace {

using Result = HermesStreamReader::Result;

// Uses a new reader for each case, so no held line or session id leaks into the next. Ids returned
// by `consume` are dropped here, as the result carries the id too.
Result run(const std::vector<std::string> &chunks, std::int32_t exitStatus) {
  HermesStreamReader reader;
  for (const auto &chunk : chunks) {
    reader.consume(chunk);
  }
  return reader.finish(exitStatus);
}

// The comma is added only when there are members; otherwise the line would be
// `{"type":"result",}`, which is not JSON. The closing line feed makes the line complete.
std::string resultLine(const std::string &members) {
  return R"({"type":"result")" + (members.empty() ? "" : "," + members) + "}\n";
}

TEST(HermesStreamReader, ReportsTheFirstSessionIdAsSoonAsItsLineIsComplete) {
  HermesStreamReader reader;
  // The piece ends inside the id, so nothing can be reported yet. The next piece completes "  abc
  // ", which comes back trimmed.
  EXPECT_EQ(reader.consume(R"({"type":"system","subtype":"init","session_id":"  ab)"),
            std::nullopt);
  EXPECT_EQ(reader.consume("c \"}\n"), "abc");
  // Later ids, another subtype and ids on other line types change nothing.
  EXPECT_EQ(reader.consume(R"({"type":"system","session_id":"def"})"
                           "\n"
                           R"({"type":"text","text":"x","session_id":"ghi"})"
                           "\n"),
            std::nullopt);
  EXPECT_EQ(reader.finish(0).sessionId, "abc");

  HermesStreamReader other;
  EXPECT_EQ(other.consume(R"({"type":"system","subtype":"compact","session_id":"zzz"})"
                          "\n"
                          R"({"type":"text","text":"x","session_id":"yyy"})"
                          "\n"),
            std::nullopt);
  // A result line can also supply the first id when no init line did.
  EXPECT_EQ(other.consume(resultLine(R"("session_id":" r1 ")")), "r1");
}

TEST(HermesStreamReader, TurnsTheOutputIntoTheRunsResult) {
  // Left open on purpose: a case appends the text and the closing `"}`.
  const std::string text = R"({"type":"text","text":")";
  // Expected results list session id, last text, failure flag and error message. Exit code 2, as
  // number or text, marks a failure without a message; a failed process adds one with its own
  // status, 1 rather than 2. A message in the error object wins over exit status 7. Without a
  // result line the run has failed even at status 0. In the overlong case "x\n" still belongs to
  // the dropped line, so reading resumes after that line feed.
  const struct {
    const char *name;
    std::vector<std::string> chunks;
    std::int32_t exit;
    Result expected;
  } cases[] = {
      {"carriage return before the line feed",
       {R"({"type":"result","text":" done ","session_id":"s"})"
        "\r\n"},
       0,
       {"s", "done", false, std::nullopt}},
      {"text since the last tool event",
       {text + "A\"}\n", text + "B\"}\n",
        R"({"type":"tool_use"})"
        "\n",
        text + "C\"}\n", resultLine("")},
       0,
       {std::nullopt, "C", false, std::nullopt}},
      {"blank result text falls back to streamed text",
       {text + "D\"}\n", resultLine(R"("text":"   ")")},
       0,
       {std::nullopt, "D", false, std::nullopt}},
      {"exit code as text", {resultLine(R"("exit_code":"2")")}, 0, {std::nullopt, {}, true, {}}},
      {"exit code as number", {resultLine(R"("exit_code":2)")}, 0, {std::nullopt, {}, true, {}}},
      {"exit code 0", {resultLine(R"("exit_code":0)")}, 0, {}},
      {"exit code text 0", {resultLine(R"("exit_code":"0")")}, 0, {}},
      {"exit code empty text", {resultLine(R"("exit_code":"")")}, 0, {}},
      {"exit code abc", {resultLine(R"("exit_code":"abc")")}, 0, {}},
      {"exit code marked, process failed",
       {resultLine(R"("exit_code":2)")},
       1,
       {std::nullopt, {}, true, "hermes 退出码 1"}},
      {"blank error", {resultLine(R"("error":"   ")")}, 0, {}},
      {"numeric error", {resultLine(R"("error":5)")}, 0, {}},
      {"empty error object",
       {resultLine(R"("error":{})")},
       0,
       {std::nullopt, {}, true, "hermes 报错"}},
      {"error message",
       {resultLine(R"("error":{"message":" bad key "},"exit_code":0)")},
       7,
       {std::nullopt, {}, true, "bad key"}},
      {"clean result, failed process",
       {resultLine("")},
       1,
       {std::nullopt, {}, true, "hermes 退出码 1"}},
      {"no result line",
       {text + "partial\"}\n"},
       0,
       {std::nullopt, "partial", true, "hermes 没有正常结束（退出码 0）"}},
      {"no result line, killed",
       {},
       143,
       {std::nullopt, {}, true, "hermes 没有正常结束（退出码 143）"}},
      {"last line without a line feed",
       {R"({"type":"result","text":"end","session_id":"s"})"},
       0,
       {"s", "end", false, std::nullopt}},
      {"junk lines are skipped",
       {"not json\n", "[1,2]\n",
        R"({"type":5})"
        "\n",
        resultLine(R"("text":"ok")")},
       0,
       {std::nullopt, "ok", false, std::nullopt}},
      {"an endless line is dropped and the next line read",
       {std::string(HermesStreamReader::maxPendingBytes + 1, 'x'), "x\n",
        resultLine(R"("text":"ok")")},
       0,
       {std::nullopt, "ok", false, std::nullopt}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.chunks, c.exit), c.expected) << c.name;
  }
}

TEST(HermesStreamReader, IgnoresOutputAfterTheRunFinished) {
  HermesStreamReader reader;
  reader.consume(resultLine(R"("text":"first")"));
  EXPECT_EQ(reader.finish(0).lastText, "first");
  // This would be the first session id the reader sees, so the empty answer comes from the
  // finished state and not from an earlier id.
  EXPECT_EQ(reader.consume(R"({"type":"system","session_id":"late"})"
                           "\n"),
            std::nullopt);
}

} // namespace
} // namespace kestro::hermes
