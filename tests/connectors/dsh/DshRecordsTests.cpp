// The harness's session and web records decoded from JSON, with the values derived from them,
// and the removal of a tools-context block from a prompt.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/dsh/DshSessionRecords.hpp"
#include "connectors/dsh/DshToolsContext.hpp"
#include "connectors/dsh/DshWebRecords.hpp"

namespace kestro::dsh {
namespace {

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// Turns a count of milliseconds since the epoch, the form used in the records, into the wall
// clock's own unit so that expected times can be compared directly.
WallTime millis(std::int64_t count) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(count)));
}

// Removal needs two things at once: a request id that starts with kestro-tools- and a block that
// closes the text. If either is missing, the text comes back unchanged.
TEST(DshToolsContext, VisibleTextRemovesOnlyAMarkedTrailingBlock) {
  const std::string block = "\n\n<kestro-cli-context>\nuse the tools\n</kestro-cli-context>";
  struct Case {
    std::string text;
    std::optional<std::string> requestId;
    std::string expected;
  };
  // With two blocks just the last is cut, so a + block + b + block becomes a + block + b. In the
  // last case there is a closing tag without an opening one, and nothing is removed.
  const std::vector<Case> cases = {
      {"fix it" + block, "kestro-tools-1", "fix it"},
      {"fix it" + block, "other-1", "fix it" + block},
      {"fix it" + block, std::nullopt, "fix it" + block},
      {"fix it" + block + " tail", "kestro-tools-1", "fix it" + block + " tail"},
      {"a" + block + "b" + block, "kestro-tools-2", "a" + block + "b"},
      {"no marker </kestro-cli-context>", "kestro-tools-3", "no marker </kestro-cli-context>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DshToolsContext::visibleText(c.text, c.requestId), c.expected) << c.text;
  }
}

TEST(DshSessionHeader, DecodesHeadersAndRefusesOtherRecords) {
  // Mixes good fields with odd ones. The depth 2.0 is read as 2, and the text "yes" is not a
  // boolean and leaves the flag false. The origin is empty, so the session counts as a subagent by
  // its parent or depth.
  auto header = DshSessionHeader::fromJSON(
      json(R"({"type":"session","id":"s1","createdAt":1700000000123,"cwd":"/w","origin":"",
               "parentSession":"p","delegationDepth":2.0,"isSeeded":"yes"})"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->createdAt, millis(1700000000123));
  EXPECT_EQ(header->cwd, "/w");
  EXPECT_EQ(header->origin, "");
  EXPECT_EQ(header->delegationDepth, 2);
  EXPECT_FALSE(header->isSeeded);
  EXPECT_TRUE(header->isSubagent());

  // A missing type, or one that is not text, is tolerated. A text other than session marks another
  // kind of record and is refused.
  EXPECT_TRUE(DshSessionHeader::fromJSON(json(R"({"id":"s1"})")));
  EXPECT_TRUE(DshSessionHeader::fromJSON(json(R"({"id":"s1","type":7})")));
  EXPECT_FALSE(DshSessionHeader::fromJSON(json(R"({"id":"s1","type":"event"})")));
  EXPECT_FALSE(DshSessionHeader::fromJSON(json(R"({"id":""})")));
  // An empty working folder is treated as absent, though the header itself is still accepted. An
  // empty origin, by contrast, is kept as an empty text.
  EXPECT_FALSE(DshSessionHeader::fromJSON(json(R"({"id":"s1","cwd":""})"))->cwd);
  EXPECT_TRUE(DshSessionHeader::fromJSON(json(R"({"id":"s","origin":"subagent"})"))->isSubagent());
  // The same count of milliseconds written as a fractional number is the same time point.
  EXPECT_EQ(DshSessionHeader::fromJSON(json(R"({"id":"s","createdAt":1500.0})"))->createdAt,
            millis(1500));
  EXPECT_EQ(DshSessionHeader::fromJSON(json(R"({"id":"s","createdAt":1500.5})"))->createdAt,
            millis(1500) + std::chrono::microseconds(500));
  // A count the wall clock's nanoseconds cannot hold (past 2262) is no time.
  for (const std::string count : {"170000000000000", "-170000000000000", "1.7e102", "9.3e12"}) {
    EXPECT_FALSE(
        DshSessionHeader::fromJSON(json(R"({"id":"s","createdAt":)" + count + "}"))->createdAt)
        << count;
  }
}

TEST(DshSessionEvent, DecodesRecordsAndTheirDerivedValues) {
  // A session header is not an event, even when it carries a valid sequence number.
  EXPECT_FALSE(DshSessionEvent::fromJSON(json(R"({"type":"session","id":"s","seq":1})")));
  // The sequence number has to be a whole number: 12.5, the text "12" and a missing value are
  // refused, while 12.0 below is read as 12.
  EXPECT_FALSE(DshSessionEvent::fromJSON(json(R"({"type":"x","seq":12.5})")));
  EXPECT_FALSE(DshSessionEvent::fromJSON(json(R"({"type":"x","seq":"12"})")));
  EXPECT_FALSE(DshSessionEvent::fromJSON(json(R"({"type":"x"})")));
  auto plain = DshSessionEvent::fromJSON(json(R"({"type":"x","seq":12.0})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->seq, 12);
  EXPECT_TRUE(plain->data.isNull());

  // An outer record of type event is a wrapper, and the type, sequence number and data are taken
  // from the record inside it.
  auto wrapped = DshSessionEvent::fromJSON(json(
      R"({"type":"event","event":{"type":"turn/end","seq":5,"data":{"reason":{"kind":"max-tokens"}}}})"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->type, "turn/end");
  EXPECT_EQ(wrapped->turnEndReason()->kind, DshTurnEndReason::Kind::maxTokens);
  EXPECT_EQ(wrapped->turnEndReason()->status(), TaskStatus::failed);
  // An ended turn without data still has a reason. It is of the kind other with an empty name, so
  // callers do not have to treat it as still running.
  auto bare = DshSessionEvent::fromJSON(json(R"({"type":"turn/end","seq":6})"));
  EXPECT_EQ(bare->turnEndReason(), (DshTurnEndReason{DshTurnEndReason::Kind::other, {}, ""}));

  // The text parts are joined with nothing between them and the image is skipped. The rpcId marks
  // the trailing context block as added, so "a" and "b" plus the block give "ab".
  auto user = DshSessionEvent::fromJSON(json(R"({"type":"user/message","seq":1,"surfaceOp":"x",
      "data":{"source":{"kind":"user","rpcId":"kestro-tools-9"},"content":[{"type":"text","text":"a"},
      {"type":"image","data":"…"},{"type":"text","text":"b\n\n<kestro-cli-context>\nctx\n</kestro-cli-context>"}]}})"));
  EXPECT_EQ(user->text(), "ab");
  EXPECT_EQ(user->sourceKind(), "user");
  EXPECT_EQ(user->surfaceOp, JSONValue("x"));
  // Content given as a bare text and not as a list of parts yields no text.
  EXPECT_FALSE(DshSessionEvent::fromJSON(
                   json(R"({"type":"user/message","seq":1,"data":{"content":"plain"}})"))
                   ->text());
  // For an assistant the content sits one level deeper, under message. An empty list gives an
  // empty text, which is different from having none.
  auto agent = DshSessionEvent::fromJSON(
      json(R"({"type":"assistant/message","seq":2,"data":{"message":{"content":[]}}})"));
  EXPECT_EQ(agent->text(), "");
  auto title =
      DshSessionEvent::fromJSON(json(R"({"type":"session/title","seq":3,"data":{"title":""}})"));
  // An empty title is a value too and must not be taken for a missing one. A title event has no
  // message text.
  EXPECT_EQ(title->title(), "");
  EXPECT_FALSE(title->text());
}

TEST(DshTurnEndReason, KindsAndStatuses) {
  struct Case {
    std::string reason;
    DshTurnEndReason expected;
    TaskStatus status;
  };
  using K = DshTurnEndReason::Kind;
  // Names are compared with case, so Completed is not completed: it becomes other, keeps its
  // spelling and counts as failed. A kind that is not text has no name to keep, and an error
  // message that is not text is dropped while the kind stays error.
  const std::vector<Case> cases = {
      {R"({"kind":"completed"})", {K::completed, {}, ""}, TaskStatus::completed},
      {R"({"kind":"aborted"})", {K::aborted, {}, ""}, TaskStatus::interrupted},
      {R"({"kind":"interrupted"})", {K::interrupted, {}, ""}, TaskStatus::interrupted},
      {R"({"kind":"error","error":{"message":"boom"}})",
       {K::error, "boom", ""},
       TaskStatus::failed},
      {R"({"kind":"error","error":{"message":3}})", {K::error, {}, ""}, TaskStatus::failed},
      {R"({"kind":"blocked"})", {K::blocked, {}, ""}, TaskStatus::failed},
      {R"({"kind":"max-tokens"})", {K::maxTokens, {}, ""}, TaskStatus::failed},
      {R"({"kind":"Completed"})", {K::other, {}, "Completed"}, TaskStatus::failed},
      {R"({"kind":1})", {K::other, {}, ""}, TaskStatus::failed},
  };
  for (const auto &c : cases) {
    auto reason = DshTurnEndReason::fromJSON(json(c.reason));
    EXPECT_EQ(reason, c.expected) << c.reason;
    EXPECT_EQ(reason.status(), c.status) << c.reason;
  }
}

TEST(DshWebRecords, SummariesAndEmits) {
  // The values are chosen to show the strictness of each field: 1 is not a boolean, so blank stays
  // false, an empty cwd becomes absent, an empty title is kept, and 9.0 is read as 9.
  auto summary = DshWebSessionSummary::fromJSON(json(
      R"({"sessionId":"s","updatedAt":2000,"running":true,"blank":1,"cwd":"","parentSessionId":"p",
          "projections":{"asOfSeq":9.0,"values":{"title":""}}})"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (DshWebSessionSummary{"s", millis(2000), true, false, std::nullopt, "p",
                                            std::nullopt, "", 9}));
  // The summary has a parent but no origin, and a parent alone does not make it a subagent here.
  EXPECT_FALSE(summary->isSubagent());
  EXPECT_TRUE(DshWebSessionSummary::fromJSON(json(R"({"sessionId":"s","origin":"subagent"})"))
                  ->isSubagent());

  using E = DshSessionEmit;
  struct Case {
    std::string frame;
    E expected;
  };
  // A frame whose required arguments are unusable is not dropped but becomes Other under its event
  // name. Optional arguments are more lenient: an activity without a time, or an error whose text
  // is a number, keeps its kind with that value left out. Surplus arguments are ignored.
  const std::vector<Case> cases = {
      {R"({"type":"emit","event":"api-session/added","args":[{"sessionId":"s"}]})",
       {E::Added{DshWebSessionSummary{"s"}}}},
      {R"({"type":"emit","event":"api-session/added","args":[{"sessionId":""}]})",
       {E::Other{"api-session/added"}}},
      {R"({"type":"emit","event":"api-session/removed","args":["s",1]})", {E::Removed{"s"}}},
      {R"({"type":"emit","event":"api-session/removed","args":[3]})",
       {E::Other{"api-session/removed"}}},
      {R"({"type":"emit","event":"api-session/status","args":["s",false]})",
       {E::Status{"s", false}}},
      {R"({"type":"emit","event":"api-session/status","args":["s"]})",
       {E::Other{"api-session/status"}}},
      {R"({"type":"emit","event":"api-session/activity","args":["s"]})",
       {E::Activity{"s", std::nullopt}}},
      {R"({"type":"emit","event":"api-session/activity","args":["s",3000]})",
       {E::Activity{"s", millis(3000)}}},
      {R"({"type":"emit","event":"api-session/error","args":["s",7]})",
       {E::Error{"s", std::nullopt}}},
      {R"({"type":"emit","event":"api-session/error","args":["s","bad"]})", {E::Error{"s", "bad"}}},
      {R"({"type":"emit","args":"x"})", {E::Other{""}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DshEventsFrame::fromJSON(json(c.frame)), DshEventsFrame{c.expected}) << c.frame;
  }
}

TEST(DshWebRecords, EventsFramesWaterfallsAndFollowFrames) {
  using F = DshEventsFrame;
  EXPECT_EQ(F::fromJSON(json(R"({"type":"ready","clientId":"c","host":{"home":"/h"}})")),
            (F{F::Ready{"c", "/h"}}));
  // An empty client id makes the ready frame unusable, while the cancel frame below accepts an
  // empty event id and is refused only when the id is missing.
  EXPECT_EQ(F::fromJSON(json(R"({"type":"ready","clientId":""})")), F{F::Other{"ready"}});
  EXPECT_EQ(F::fromJSON(json(R"({"type":"cancel","eventId":""})")), F{F::Cancel{""}});
  EXPECT_EQ(F::fromJSON(json(R"({"type":"cancel"})")), F{F::Other{"cancel"}});
  EXPECT_EQ(F::fromJSON(json(R"({"kind":"x"})")), F{F::Other{""}});
  EXPECT_EQ(F::fromJSON(json(R"({"type":"waterfall","eventId":"e"})")), F{F::Other{"waterfall"}});

  // The approval carries no request body, and its event name is enough to decode it with default
  // details.
  EXPECT_EQ(F::fromJSON(json(R"({"type":"waterfall","eventId":"e","agentId":"s",
                                  "event":"approval/request"})")),
            (F{DshWaterfall{"e", "s", DshWaterfall::Approval{}}}));
  // The question without an id is dropped, since an answer could not refer to it. Of the options,
  // those without a label are left out, so q1 keeps A and B, and q2, whose options are bare texts,
  // is kept with none.
  auto questions = DshWaterfall::fromJSON(json(R"({"eventId":"e","agentId":"s",
      "event":"user-questions/request","request":{"questions":[
        {"question":"no id"},
        {"id":"q1","question":"Pick","header":"","options":[{"label":"A"},{"x":1},{"label":"B"}],
         "multiSelect":true},
        {"id":"q2","options":["plain","strings"]}]}})"));
  ASSERT_TRUE(questions);
  EXPECT_EQ(questions->request,
            DshWaterfall::Request(DshWaterfall::Questions{
                {DshQuestion{"q1", "Pick", "", std::nullopt, {"A", "B"}, true},
                 DshQuestion{"q2", "", std::nullopt, std::nullopt, {}, false}}}));
  // An unfamiliar event name still gives a waterfall as long as both ids are present. The name is
  // kept, so it can be told apart from the known requests.
  EXPECT_EQ(DshWaterfall::fromJSON(json(R"({"eventId":"e","agentId":"s","event":"x/y"})"))->request,
            DshWaterfall::Request(DshWaterfall::Other{"x/y"}));

  // One bad part does not spoil the snapshot. The header has the wrong type and is left out, and
  // the record b has no sequence number and is skipped, so one event remains of two.
  auto snapshot = DshFollowFrame::fromJSON(json(R"({"type":"snapshot","header":{"type":"event"},
      "cursor":4,"records":[{"type":"a","seq":1},{"type":"b"}],"hasMore":true})"));
  auto *shot = std::get_if<DshFollowFrame::Snapshot>(&snapshot.value);
  ASSERT_NE(shot, nullptr);
  EXPECT_FALSE(shot->header);
  EXPECT_EQ(shot->cursor, 4);
  ASSERT_EQ(shot->events.size(), 1u);
  EXPECT_TRUE(shot->hasMore);
  auto event = DshFollowFrame::fromJSON(json(R"({"type":"event","event":{"type":"a","seq":2}})"));
  ASSERT_TRUE(std::holds_alternative<DshSessionEvent>(event.value));
  // An event frame stands or falls with the record inside it. Without a sequence number there is
  // no event, and the frame becomes Other under its own type.
  EXPECT_EQ(DshFollowFrame::fromJSON(json(R"({"type":"event","event":{"type":"a"}})")),
            DshFollowFrame{DshFollowFrame::Other{"event"}});
}

} // namespace
} // namespace kestro::dsh
