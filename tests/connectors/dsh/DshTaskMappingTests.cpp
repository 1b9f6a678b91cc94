// How harness sessions become task records: live state from followed events, the status rules,
// ageing, pending approvals and questions, the phone's answers and the merge with the ACP side.
#include <gtest/gtest.h>

#include "connectors/dsh/DshTaskMapping.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::dsh {
namespace {

using namespace std::chrono_literals;

// This is 2023-11-14T22:13:20Z, as the date test below spells out. It is a whole second, so it
// survives being written as a timestamp and read back.
const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));

// The dereference requires JSON that decodes to an event, so a mistyped literal is a mistake in
// the test and not a case under test.
DshSessionEvent event(std::string_view json) {
  return *DshSessionEvent::fromJSON(JSONValue::parse(json));
}

// The time is cut to whole milliseconds, so use offsets no finer than that when comparing with
// `updatedAt`. `data` is pasted in as raw JSON and must be a complete value.
DshSessionEvent timed(std::string type, WallTime at, std::string data = "{}") {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return event(R"({"type":")" + type + R"(","seq":1,"time":)" + std::to_string(ms) + R"(,"data":)" +
               data + "}");
}

// The baseline that most cases change in one field. The id gives the record id `dsh:s-1`, and the
// last part of the cwd gives the project name `app`.
DshSessionFacts facts(WallTime updated) {
  DshSessionFacts f;
  f.sessionId = "s-1";
  f.cwd = "/work/app";
  f.title = "Fix the build";
  f.updatedAt = updated;
  return f;
}

TEST(DshLiveState, AppliesEventsAsTheTableSays) {
  DshLiveState state;
  state.apply(timed("turn/start", now - 50s));
  EXPECT_TRUE(state.running);
  state.apply(timed("assistant/message", now - 40s,
                    R"({"message":{"content":[{"type":"text","text":" hi "}]}})"));
  EXPECT_EQ(state.lastMessage, "hi");
  state.apply(
      timed("turn/end", now - 30s, R"({"reason":{"kind":"error","error":{"message":"bad"}}})"));
  EXPECT_FALSE(state.running);
  // A reply in the turn keeps its text over the error's.
  EXPECT_EQ(state.lastMessage, "hi");
  // This second turn has no reply of its own, so the error's text, trimmed, replaces the `hi` left
  // from the first turn.
  state.apply(timed("turn/start", now - 20s));
  state.apply(
      timed("turn/end", now - 10s, R"({"reason":{"kind":"error","error":{"message":" broke "}}})"));
  EXPECT_EQ(state.lastMessage, "broke");
  EXPECT_EQ(state.updatedAt, now - 10s);

  // Replacements, user messages of other sources and untimed kinds leave the time alone.
  auto replaced =
      timed("assistant/message", now, R"({"message":{"content":[{"type":"text","text":"x"}]}})");
  // The operation decides: `replace` changes neither text nor time, while `append` further down is
  // applied like a message without one.
  replaced.surfaceOp = JSONValue("replace");
  state.apply(replaced);
  // Only a message whose source is the user moves the time. One from an agent and one with no
  // source do not, and neither does a title.
  state.apply(timed("user/message", now, R"({"source":{"kind":"agent"}})"));
  state.apply(timed("user/message", now));
  state.apply(timed("session/title", now, R"({"title":"  New title "})"));
  EXPECT_EQ(state.updatedAt, now - 10s);
  EXPECT_EQ(state.lastMessage, "broke");
  EXPECT_EQ(state.title, "New title");
  auto appended = timed("assistant/message", now - 5s,
                        R"({"message":{"content":[{"type":"text","text":"y"}]}})");
  appended.surfaceOp = JSONValue("append");
  state.apply(appended);
  EXPECT_EQ(state.lastMessage, "y");
  state.apply(timed("user/message", now - 1s, R"({"source":{"kind":"user"}})"));
  EXPECT_EQ(state.updatedAt, now - 1s);
  // An event older than the state, here by 99 seconds, must not move the time backwards.
  state.apply(timed("turn/start", now - 100s));
  EXPECT_EQ(state.updatedAt, now - 1s);
}

TEST(DshLiveState, RemembersTheLast64ToolCallsAndOpenApprovals) {
  DshLiveState state;
  // Ids run from c0 to c64, one more than fits, so the oldest, c0, leaves both the map and the
  // order list.
  for (int i = 0; i < 65; ++i) {
    state.apply(event(R"({"type":"tool/call","seq":1,"data":{"callId":"c)" + std::to_string(i) +
                      R"(","name":"Bash","arguments":"{}"}})"));
  }
  EXPECT_EQ(state.toolOrder.size(), 64u);
  EXPECT_FALSE(state.tools.contains("c0"));
  EXPECT_EQ(state.toolOrder.front(), "c1");
  // A known id overwrites its entry without a second place in the order, so the count stays 64. A
  // missing name becomes `tool`, and arguments that are an object instead of a string are dropped.
  state.apply(event(R"({"type":"tool/call","seq":1,"data":{"callId":"c5","arguments":{"a":1}}})"));
  EXPECT_EQ(state.toolOrder.size(), 64u);
  EXPECT_EQ(state.tools["c5"], (DshToolCall{"tool", std::nullopt}));

  // The state links approval a1 to call c5. Deciding it returns that call id and forgets the
  // approval, while an unknown id returns nothing and changes nothing.
  state.apply(event(R"({"type":"approval/asked","seq":1,"data":{"id":"a1","callId":"c5"}})"));
  EXPECT_EQ(state.apply(event(R"({"type":"approval/decided","seq":1,"data":{"id":"zz"}})")),
            std::nullopt);
  EXPECT_EQ(state.apply(event(R"({"type":"approval/decided","seq":1,"data":{"id":"a1"}})")), "c5");
  EXPECT_TRUE(state.approvals.empty());
}

TEST(DshTaskMapping, ChoosesTheStatusByTheFirstRuleThatApplies) {
  DshLiveState ended;
  ended.turnEnd = DshTurnEndReason{DshTurnEndReason::Kind::completed};
  DshLiveState running;
  running.running = true;
  // Updated 10 seconds ago, against 60 for the scanned facts, so it outdates the open turn they
  // report.
  DshLiveState newer;
  newer.updatedAt = now - 10s;
  struct Case {
    std::string name;
    DshSessionFacts facts;
    std::optional<DshLiveState> live;
    TaskStatus status;
  };
  auto open = facts(now - 60s);
  open.openTurnRecent = true;
  auto webRunning = facts(now - 60s);
  webRunning.webRunning = true;
  // The age limit for a finished turn is 86,400 seconds inclusive: at exactly one day it is still
  // completed, one second later idle. With nothing known but a recent time, the status is
  // completed too.
  const std::vector<Case> cases = {
      {"web running", webRunning, std::nullopt, TaskStatus::running},
      {"live running", facts(now - 60s), running, TaskStatus::running},
      {"recent open turn", open, std::nullopt, TaskStatus::running},
      {"open turn older than the live state", open, newer, TaskStatus::completed},
      {"turn end a day old", facts(now - 86400s), ended, TaskStatus::completed},
      {"turn end a day and a second old", facts(now - 86401s), ended, TaskStatus::idle},
      {"nothing known", facts(now - 60s), std::nullopt, TaskStatus::completed},
  };
  for (const auto &c : cases) {
    auto record = DshTaskMapping::record(c.facts, c.live, std::nullopt, std::nullopt, true, now);
    EXPECT_EQ(record.status, c.status) << c.name;
  }
  // With no live state, request or ACP record, everything comes from the facts: the origin falls
  // back to desktop and the start time to the update time. `controllable` is passed straight
  // through.
  auto record = DshTaskMapping::record(facts(now - 60s), std::nullopt, std::nullopt, std::nullopt,
                                       false, now);
  EXPECT_EQ(record.id, "dsh:s-1");
  EXPECT_EQ(record.source, TaskSource::dsh);
  EXPECT_EQ(record.title, "Fix the build");
  EXPECT_EQ(record.projectName, "app");
  EXPECT_EQ(record.origin, TaskOrigin::desktop);
  EXPECT_FALSE(record.controllable);
  EXPECT_EQ(record.updatedAt, ProtocolJSON::timestamp(now - 60s));
  EXPECT_EQ(record.startedAt, record.updatedAt);
}

TEST(DshTaskMapping, MapsPendingApprovalsAndQuestions) {
  DshLiveState live;
  // The arguments are JSON inside a JSON string, so they are decoded twice, and `make\\ntest` ends
  // up as two lines. The approval below carries only the call id c1, so the tool and its command
  // have to be found in this live state.
  live.apply(event(
      R"({"type":"tool/call","seq":1,"data":{"callId":"c1","name":"Bash","arguments":"{\"command\":\"make\\ntest\"}"}})"));
  DshWaterfall command{"e1", "s-1", DshWaterfall::Approval{std::nullopt, "c1", std::nullopt}};
  auto mapped = DshTaskMapping::pendingRequest(command, live);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->status, TaskStatus::waitingApproval);
  EXPECT_EQ(mapped->request.kind, PendingRequest::Kind::command);
  // A summary is a single line, so the line break in the command becomes a space.
  EXPECT_EQ(mapped->request.summary, "执行命令：make test");
  EXPECT_EQ(mapped->request.detail, std::nullopt);

  // With no tool name, call id or live state the request still has to be shown, so it falls back
  // to a generic tool name and the permission kind.
  DshWaterfall bare{"e2", "s-1", DshWaterfall::Approval{}};
  mapped = DshTaskMapping::pendingRequest(bare, std::nullopt);
  EXPECT_EQ(mapped->request.kind, PendingRequest::Kind::permission);
  EXPECT_EQ(mapped->request.summary, "工具 请求授权");
  // Call c9 is unknown to the live state, so nothing can be looked up. The reason becomes the
  // summary on one line and keeps its line break in the detail.
  DshWaterfall reasoned{"e3", "s-1", DshWaterfall::Approval{"Edit", "c9", "write\nfile"}};
  mapped = DshTaskMapping::pendingRequest(reasoned, live);
  EXPECT_EQ(mapped->request.summary, "write file");
  EXPECT_EQ(mapped->request.detail, "write\nfile");

  // Blank question text falls back to the detail, here `Which one?`. `empty` has neither, so it is
  // dropped and one question of the two remains.
  DshQuestion onlyDetail{"q1", "   ", std::nullopt, "Which one?", {"A", "B"}, true};
  DshQuestion empty{"q2", " ", std::nullopt, " ", {}, false};
  DshWaterfall asked{"e4", "s-1", DshWaterfall::Questions{{onlyDetail, empty}}};
  mapped = DshTaskMapping::pendingRequest(asked, std::nullopt);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->status, TaskStatus::waitingInput);
  EXPECT_EQ(mapped->request.kind, PendingRequest::Kind::input);
  EXPECT_EQ(mapped->request.summary, "Which one?");
  ASSERT_EQ(mapped->request.questions->size(), 1u);
  EXPECT_EQ(mapped->request.questions->front().multiSelect, true);
  EXPECT_EQ(mapped->request.question, "Which one?（可多选）\n1. A\n2. B");
  // When no question has any text there is no request at all, so the session is not shown as
  // waiting.
  DshWaterfall blank{"e5", "s-1", DshWaterfall::Questions{{empty}}};
  EXPECT_EQ(DshTaskMapping::pendingRequest(blank, std::nullopt), std::nullopt);

  // A pending request wins over a running turn.
  DshLiveState runningLive = live;
  runningLive.running = true;
  auto record = DshTaskMapping::record(facts(now), runningLive, command, std::nullopt, true, now);
  EXPECT_EQ(record.status, TaskStatus::waitingApproval);
  EXPECT_EQ(record.pendingRequest->id, "e1");
}

TEST(DshTaskMapping, TurnsThePhonesAnswersIntoQuestionAnswers) {
  const DshQuestion single{"q", "Pick", std::nullopt, std::nullopt, {"A", "B"}, false};
  const DshQuestion multi{"q", "Pick", std::nullopt, std::nullopt, {"A", "B"}, true};
  using Answers = std::vector<DshQuestionAnswer>;
  // `A` is an option; ` my own ` is not, so it is trimmed and taken as free text; the empty entry
  // is dropped. In a single choice the free text replaces the option, in a multiple choice both
  // are kept.
  std::map<std::string, std::vector<std::string>> typed{{"q", {"A", " my own ", ""}}};
  std::map<std::string, std::vector<std::string>> both{{"q", {"A", "B"}}};
  EXPECT_EQ(DshTaskMapping::answers({single}, typed), (Answers{{"q", {}, "my own"}}));
  EXPECT_EQ(DshTaskMapping::answers({multi}, typed), (Answers{{"q", {"A"}, "my own"}}));
  // A single choice keeps only the first of two selected options.
  EXPECT_EQ(DshTaskMapping::answers({single}, both), (Answers{{"q", {"A"}, std::nullopt}}));
  // A question missing from the map still gets an entry, an empty one, so the result has one
  // answer per question. Skipping gives the same shape.
  EXPECT_EQ(DshTaskMapping::answers({single}, std::map<std::string, std::vector<std::string>>{}),
            (Answers{{"q", {}, std::nullopt}}));
  // A plain string instead of a map goes to every question as free text, without being matched
  // against the options.
  EXPECT_EQ(DshTaskMapping::answers({single, multi}, std::string("text")),
            (Answers{{"q", {}, "text"}, {"q", {}, "text"}}));
  EXPECT_EQ(DshTaskMapping::skipped({single}), (Answers{{"q", {}, std::nullopt}}));
}

TEST(DshTaskMapping, MergesTheACPSideAndListsSevenDays) {
  TaskRecord acp;
  acp.id = "dsh:s-1";
  acp.source = TaskSource::dsh;
  acp.title = "app";
  acp.projectName = "app";
  acp.projectPath = "/work/app";
  acp.status = TaskStatus::waitingApproval;
  acp.origin = TaskOrigin::watch;
  acp.lastMessage = "from acp";
  acp.startedAt = "2000-01-01T00:00:00Z";
  acp.updatedAt = ProtocolJSON::timestamp(now);

  auto record =
      DshTaskMapping::record(facts(now - 60s), std::nullopt, std::nullopt, acp, true, now);
  EXPECT_EQ(record.status, TaskStatus::waitingApproval);
  EXPECT_EQ(record.title, "Fix the build"); // the ACP title is only the project name
  EXPECT_EQ(record.origin, TaskOrigin::watch);
  EXPECT_EQ(record.lastMessage, "from acp");
  EXPECT_EQ(record.startedAt, "2000-01-01T00:00:00Z");
  // A recent open turn wins over the waiting status of the ACP record, although that record is
  // newer.
  auto open = facts(now - 60s);
  open.openTurnRecent = true;
  EXPECT_EQ(DshTaskMapping::record(open, std::nullopt, std::nullopt, acp, true, now).status,
            TaskStatus::running);

  // The limit is 604,800 seconds, seven days, inclusive, and holds for both sides: `week` stays,
  // while `older` and `old` are one second past it. A record whose time cannot be read is left out
  // as well.
  TaskRecord old = acp;
  old.id = "dsh:old";
  old.updatedAt = ProtocolJSON::timestamp(now - 604801s);
  TaskRecord unreadable = acp;
  unreadable.id = "dsh:bad";
  unreadable.updatedAt = "yesterday";
  TaskRecord recent = acp;
  recent.id = "dsh:acp-only";
  recent.controllable = true;
  auto week = facts(now - 604800s);
  week.sessionId = "week";
  auto older = facts(now - 604801s);
  older.sessionId = "older";
  // The result is sorted newest first across both sources. Passing false has to override the
  // `true` that `recent` carries, which the loop checks for each record.
  const auto list = DshTaskMapping::merged({week, older, facts(now - 60s)},
                                           {old, unreadable, recent}, {}, false, now);
  std::vector<std::string> ids;
  for (const auto &item : list) {
    ids.push_back(item.id);
    EXPECT_FALSE(item.controllable) << item.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"dsh:acp-only", "dsh:s-1", "dsh:week"}));
}

// Times further from now than the wall clock's nanoseconds reach (January 1678) are old, not
// an overflow.
TEST(DshTaskMapping, TimesCenturiesAgoAreOld) {
  // From here to `now` is 10.9 billion seconds, while a signed 64-bit count of nanoseconds ends
  // near 9.22 billion, so a plain subtraction would overflow. Each time on its own still fits.
  const WallTime early = WallTime(std::chrono::seconds(-9'200'000'000));
  auto ancient = facts(early);
  ancient.sessionId = "ancient";
  TaskRecord acp;
  acp.id = "dsh:ancient-acp";
  // Early but within range, so the record has to be dropped for its age and not for an unreadable
  // date.
  acp.updatedAt = "1678-01-01T00:00:00Z";
  const auto list = DshTaskMapping::merged({ancient, facts(now - 60s)}, {acp}, {}, true, now);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "dsh:s-1");
  EXPECT_EQ(DshTaskMapping::aged(TaskStatus::completed, early, now), TaskStatus::idle);
  // The 120 seconds are how old an open turn may be and still count as recent; the same long
  // distance must not wrap round into a small age.
  DshSessionSummary summary;
  summary.hasOpenTurn = true;
  summary.updatedAt = early;
  EXPECT_FALSE(DshSessionFacts::fromScanned(summary, now, 120s).openTurnRecent);
}

TEST(DshTaskMapping, ReadsOnlyWholeSecondInternetDates) {
  // An offset is applied, so 00:13:20 at +02:00 is the same instant as 22:13:20Z. Fractions of a
  // second and days that do not exist, such as 30 February, are refused, not rounded or carried
  // over.
  EXPECT_EQ(DshTaskMapping::date("2023-11-14T22:13:20Z"), now);
  EXPECT_EQ(DshTaskMapping::date("2023-11-15T00:13:20+02:00"), now);
  EXPECT_EQ(DshTaskMapping::date("2023-11-14T22:13:20.5Z"), std::nullopt);
  EXPECT_EQ(DshTaskMapping::date("2023-02-30T00:00:00Z"), std::nullopt);
  EXPECT_EQ(DshTaskMapping::date("soon"), std::nullopt);
  // Beyond what the wall clock's nanoseconds hold.
  EXPECT_EQ(DshTaskMapping::date("9999-12-31T23:59:59Z"), std::nullopt);
  EXPECT_EQ(DshTaskMapping::date("1000-01-01T00:00:00Z"), std::nullopt);
  // The nanosecond range ends between 23:47:16 and 23:47:17 on this day, so this date just fits
  // and has to be accepted.
  EXPECT_TRUE(DshTaskMapping::date("2262-04-11T23:47:15Z"));
}

} // namespace
} // namespace kestro::dsh
