// Harness events turned into transcript entries, pages of them with file-path candidates, tool
// summaries, and the turn and last-message questions about a log.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/dsh/DshTranscriptParser.hpp"

namespace kestro::dsh {
namespace {

namespace P = DshTranscriptParser;

DshSessionEvent event(std::string_view text) {
  auto decoded = DshSessionEvent::fromJSON(JSONValue::parse(text));
  EXPECT_TRUE(decoded) << text;
  return *decoded;
}

DshSessionEvent user(int seq, const std::string &text, const std::string &kind = "user") {
  return event(R"({"type":"user/message","seq":)" + std::to_string(seq) +
               R"(,"data":{"source":{"kind":")" + kind + R"("},"content":[{"type":"text","text":)" +
               JSONValue(text).acpLineOrThrow() + "}]}}");
}

DshSessionEvent agent(int seq, const std::string &id, const std::string &text,
                      const std::string &extra = "") {
  return event(R"({"type":"assistant/message","seq":)" + std::to_string(seq) + extra +
               R"(,"data":{"message":{"id":")" + id + R"(","content":[{"type":"text","text":)" +
               JSONValue(text).acpLineOrThrow() + "}]}}}");
}

DshSessionEvent turn(int seq, const std::string &type) {
  return event(R"({"type":")" + type + R"(","seq":)" + std::to_string(seq) +
               R"(,"time":1700000000000,"data":{"reason":{"kind":"completed"}}})");
}

TEST(DshTranscriptParser, ToolSummaries) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"shell","arguments":"{\"command\":\"git status\\n\\ngit diff\"}"})",
       "$ git status git diff"},
      {R"({"name":"read","arguments":"{\"file_path\":\"C:\\\\work\\\\a.txt\"}"})",
       "read C:\\work\\a.txt"},
      {R"({"arguments":"{\"path\":\"\",\"file_path\":\"C:\\\\work\\\\a.txt\"}"})",
       "tool C:\\work\\a.txt"},
      {R"({"name":"web","arguments":"{\"url\":\" \\t https://x \\t\",\"query\":\"q\"}"})",
       "web https://x"},
      {R"({"name":"grep","arguments":{"pattern":"x"}})", "grep"},
      {R"({"name":"grep","arguments":"not json"})", "grep"},
      {R"({"name":"noop","arguments":"{\"other\":1}"})", "noop"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(P::toolSummary(JSONValue::parse(c.data)), c.expected) << c.data;
  }
}

TEST(DshTranscriptParser, EntriesFollowTheirRules) {
  const std::string longCommand(250, 'x');
  std::vector<DshSessionEvent> events = {
      user(1, "hello"),
      user(2, "from a subagent", "agent"),
      event(
          R"({"type":"user/message","seq":3,"data":{"content":[{"type":"text","text":"no source"}]}})"),
      user(4, "   "),
      agent(5, "", "answer"),
      agent(6, "m6", "replaced", R"(,"surfaceOp":"replace")"),
      agent(7, "m7", "appended", R"(,"surfaceOp":"append","time":1700000000999)"),
      event(R"({"type":"tool/call","seq":8,"data":{"name":"shell","arguments":"{\"command\":\")" +
            longCommand + R"(\"}"}})"),
      event(R"({"type":"tool/call","seq":9,"data":{"callId":"","name":"shell"}})"),
      event(
          R"({"type":"tool/call","seq":10,"data":{"callId":"c1","name":"shell","arguments":"{\"command\":\")" +
          longCommand + R"(\"}"}})"),
      turn(11, "turn/end"),
  };
  auto entries = P::entries(events);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].message.id, "seq-1");
  EXPECT_EQ(entries[0].message.role, Message::Role::user);
  EXPECT_EQ(entries[0].message.createdAt, "1970-01-01T00:00:00Z");
  EXPECT_EQ(entries[1].message.id, "seq-5");
  EXPECT_EQ(entries[1].message.text, "answer");
  EXPECT_EQ(entries[2].message.id, "m7");
  EXPECT_EQ(entries[2].message.createdAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(entries[3].message.id, "tool-c1");
  EXPECT_EQ(entries[3].message.role, Message::Role::tool);
  EXPECT_EQ(entries[3].message.text, "$ " + std::string(198, 'x') + "…");
}

TEST(DshTranscriptParser, WindowTakesPathsFromTheLatestRawTextAndHonoursTruncation) {
  std::vector<DshSessionEvent> events = {
      agent(1, "m1", "old text mentions /tmp/first.png"),
      user(2, "q"),
      agent(3, "m1", "see /tmp/second.png"),
      agent(4, "m1", "rewritten /tmp/third.png", R"(,"surfaceOp":"replace")"),
  };
  auto page = P::window(events, 1, false);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.text, "see /tmp/second.png");
  EXPECT_EQ(page.entries[0].pathCandidates, std::vector<std::string>{"/tmp/second.png"});
  EXPECT_TRUE(page.hasMore);

  auto whole = P::window(events, 40, false);
  EXPECT_FALSE(whole.hasMore);
  // Both entries of id m1 take the raw text of the latest event with that id.
  EXPECT_EQ(whole.entries.front().pathCandidates, std::vector<std::string>{"/tmp/second.png"});
  EXPECT_TRUE(P::window(events, 40, true).hasMore);
}

TEST(DshTranscriptParser, TurnsAndTheLastAgentMessage) {
  const auto start = turn(1, "turn/start");
  const auto end = turn(2, "turn/end");
  const auto message = user(3, "next");
  EXPECT_FALSE(P::hasOpenTurn({}));
  EXPECT_FALSE(P::hasOpenTurn({start, end}));
  EXPECT_TRUE(P::hasOpenTurn({end, start}));
  auto ended = P::lastTurnEnd({start, end, message});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason.kind, DshTurnEndReason::Kind::completed);
  EXPECT_TRUE(ended->at);
  EXPECT_FALSE(P::lastTurnEnd({end, start}));
  EXPECT_FALSE(P::lastTurnEnd({message}));

  EXPECT_EQ(P::lastAgentMessage({agent(1, "a", " first "), agent(2, "b", "  \n"),
                                 agent(3, "c", "hidden", R"(,"surfaceOp":{"op":"set"})")}),
            "first");
  EXPECT_FALSE(P::lastAgentMessage({user(1, "only a prompt")}));
}

} // namespace
} // namespace kestro::dsh
