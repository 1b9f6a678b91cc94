#include <gtest/gtest.h>

#include "protocol/records/Command.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

using Kind = Event::Kind;

std::vector<Event> oneOfEachKind() {
  return {
      Event::makeSnapshot(Snapshot{{fixtures::sampleAgent()},
                                   {fixtures::sampleTask()},
                                   {fixtures::sampleProject()},
                                   {fixtures::sampleResult()},
                                   {fixtures::samplePage()},
                                   3,
                                   "2024-05-01T09:34:00Z"}),
      Event::makeTaskUpdated(fixtures::sampleTask()),
      Event::makeTaskRemoved(""),
      Event::makeCommandResult(fixtures::sampleResult()),
      Event::makeNotify(Notify::approval("t1", "r1", "标题", "正文", "Desk")),
      Event::makeTaskMessages(fixtures::samplePage()),
  };
}

TEST(Event, EveryKindRoundTrips) {
  const auto events = oneOfEachKind();
  ASSERT_EQ(events.size(), allCases<Kind>().size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, allCases<Kind>()[i]);
    EXPECT_EQ(fixtures::roundTrip(events[i]), events[i]) << toWire(events[i].kind);
    EXPECT_EQ(toJSONValue(events[i]).size(), 2u);
  }
  EXPECT_EQ(ProtocolJSON::encode(Event::makeTaskRemoved("")),
            R"({"kind":"taskRemoved","taskId":""})");
}

TEST(Event, ThePayloadOfTheKindIsRequiredAndTheOthersDropped) {
  const Json task = toJSONValue(fixtures::sampleTask());
  auto updated = ProtocolJSON::decodeValue<Event>(
      Json{{"kind", "taskUpdated"}, {"task", task}, {"taskId", "stray"}});
  EXPECT_FALSE(updated.taskId);
  EXPECT_EQ(toJSONValue(updated), (Json{{"kind", "taskUpdated"}, {"task", task}}));

  const Json result = toJSONValue(fixtures::sampleResult());
  const Json notify = toJSONValue(Notify::done("t1", "done", "ok"));
  EXPECT_FALSE(ProtocolJSON::decodeValue<Event>(
                   Json{{"kind", "commandResult"}, {"commandResult", result}, {"notify", notify}})
                   .notify);

  const Json valid = {{"kind", "notify"}, {"notify", notify}};
  fixtures::expectRuleFailures<Event>(valid,
                                      {
                                          {"no payload", [](Json &j) { j.erase("notify"); }, "kind",
                                           "payload for kind notify is missing"},
                                          {"null payload", [](Json &j) { j["notify"] = nullptr; },
                                           "kind", "payload for kind notify is missing"},
                                          {"bad stray snapshot",
                                           [&](Json &j) {
                                             Json snapshot = toJSONValue(Snapshot{});
                                             snapshot["tasks"] = Json::array({task});
                                             snapshot["tasks"][0]["effort"] = "HIGH";
                                             j["snapshot"] = snapshot;
                                           },
                                           "snapshot.tasks[0].effort", "invalid effort"},
                                      });
  for (const char *kind : {"Notify", "task_updated", ""}) {
    Json document = valid;
    document["kind"] = kind;
    EXPECT_EQ(codingPathText(fixtures::decodeError<Event>(document).codingPath()), "kind") << kind;
  }
}

TEST(Event, EncodesTheKindsPayloadOnly) {
  Event missing{Kind::taskMessages};
  missing.task = fixtures::sampleTask();
  try {
    ProtocolJSON::encode(missing);
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError &error) {
    EXPECT_EQ(error.message(), "payload for kind taskMessages is missing");
    const auto *value = std::any_cast<Event>(&error.value());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, missing);
  }

  auto both = Event::makeSnapshot(Snapshot{});
  both.task = fixtures::sampleTask();
  const Json written = toJSONValue(both);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_TRUE(written.contains("snapshot"));
  EXPECT_NE(ProtocolJSON::decodeValue<Event>(written), both);
}

TEST(Notify, CategoriesUseTheirWireTexts) {
  auto approval = Notify::approval("t", "r", "title", "body");
  EXPECT_EQ(
      ProtocolJSON::encode(approval),
      R"({"body":"body","category":"TASK_APPROVAL","requestId":"r","taskId":"t","title":"title"})");
  EXPECT_EQ(ProtocolJSON::encode(Notify::done("t", "", "")),
            R"({"body":"","category":"TASK_DONE","taskId":"t","title":""})");
  EXPECT_EQ(Notify::input("t", "a", "b").category, Notify::Category::taskInput);
  EXPECT_EQ(Notify::failed("t", "a", "b", "Desk").agentName, "Desk");
  auto error = fixtures::decodeError<Notify>(
      Json{{"taskId", "t"}, {"category", "taskDone"}, {"title", ""}, {"body", ""}});
  EXPECT_EQ(codingPathText(error.codingPath()), "category");
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
}

// Hostile or broken documents end in a DecodingError, never a crash.
TEST(WireRecords, MalformedDocumentsFailCleanly) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string deepInside =
      R"({"kind":"taskRemoved","taskId":)" + std::string(400, '[') + std::string(400, ']') + "}";
  const std::vector<std::string> documents = {
      "",
      "null",
      "[]",
      R"({"kind":["snapshot"]})",
      R"({"kind":"taskRemoved","taskId":12})",
      R"({"kind":"snapshot","snapshot":{"agents":{},"tasks":[],"projects":[],"recentResults":[],"seq":0,"generatedAt":"g"}})",
      R"({"kind":"snapshot","snapshot":{"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":1e400,"generatedAt":"g"}})",
      R"({"kind":"snapshot","snapshot":{"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":99999999999999999999,"generatedAt":"g"}})",
      R"({"kind":"snapshot","snapshot":{"agents":[],"tasks":[],"projects":[],"recentResults":[],"seq":1.5,"generatedAt":"g"}})",
      "{\"kind\":\"taskRemoved\",\"taskId\":\"\xc3\x28\"}",
      "{\"kind\":\"taskRemoved\",\"taskId\":\"abc",
      deep,
      deepInside,
  };
  for (const auto &text : documents) {
    EXPECT_THROW(ProtocolJSON::decode<Event>(text), DecodingError) << text.substr(0, 80);
    EXPECT_THROW(ProtocolJSON::decode<Command>(text), DecodingError) << text.substr(0, 80);
  }
}

} // namespace
} // namespace kestro
