/*
 * Checks how OpenClaw history JSON turns into transcript entries and how much history the reader
 * asks for to fill a page. The static entries(payload) is a plain conversion, tested by flattening
 * its result into Shown values and comparing whole lists. The member entries(task id, limit) gets
 * its JSON from a function given to the constructor; the last test passes a lambda that records
 * each request.
 */
#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/openclaw/OpenClawMessageReader.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::openclaw {
namespace {

struct Shown {
  std::string id;
  Message::Role role;
  std::string text;
  std::string createdAt = "";
  bool operator==(const Shown &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Shown &shown) {
  return out << shown.id << "/" << static_cast<int>(shown.role) << "/" << shown.text << "/"
             << shown.createdAt;
}

// Without withTimes the time stays empty and equals the default in Shown, so cases about ids and
// text need not state it.
std::vector<Shown> shown(const Json &payload, bool withTimes = false) {
  std::vector<Shown> result;
  for (const auto &entry : OpenClawMessageReader::entries(payload)) {
    result.push_back({entry.message.id, entry.message.role, entry.message.text,
                      withTimes ? entry.message.createdAt : ""});
  }
  return result;
}

using Role = Message::Role;

// Entries of one message take its id, then a suffix with their position: m1, m1#1, m1#2. A tool
// call ends the running text, while neighbouring texts join with a newline. A repeated id gets ~1,
// ~2. The id comes from __openclaw.id, then __openclaw.seq, then the message's own id, and last
// from role and time, as in user-0.
TEST(OpenClawMessageReader, TurnsMessagesIntoEntries) {
  struct Case {
    std::string name;
    Json payload;
    std::vector<Shown> entries;
  };
  // A command shows trimmed after a dollar sign, and a file path shows its last part only, even
  // when the arguments arrive as JSON text. Only a real true in runtimeContextCarrier hides a
  // message: the text "yes" keeps it.
  const std::vector<Case> cases = {
      {"assistant text, tool call, text",
       Json::parse(R"({"messages":[{"role":"assistant","id":"m1","content":[
          {"type":"text","text":"A"},
          {"type":"toolCall","name":"exec","arguments":{"command":"  ls -la  "}},
          {"type":"text","text":"B"}]}]})"),
       {{"m1", Role::agent, "A"}, {"m1#1", Role::tool, "$ ls -la"}, {"m1#2", Role::agent, "B"}}},
      {"bare array, texts joined, tool with path in JSON text",
       Json::parse(R"([{"role":"assistant","id":"m2","content":[
          {"type":"text","text":"one"},{"type":"text","text":"two"},
          {"type":"tool_use","name":"read","input":"{\"file_path\":\"src/app/main.c\"}"},
          {"type":"toolCall"},{"type":"image"},{"text":"no type"}]}])"),
       {{"m2", Role::agent, "one\ntwo"},
        {"m2#1", Role::tool, "调用 read：main.c"},
        {"m2#2", Role::tool, "调用 工具"}}},
      {"duplicate ids and id sources",
       Json::parse(R"({"messages":[
          {"role":"user","id":"m1","content":"first"},
          {"role":"user","id":"m1","content":"second"},
          {"role":"user","id":"m1","content":"third"},
          {"role":"user","id":"x","__openclaw":{"seq":12},"content":"seq"},
          {"role":"user","id":"x","__openclaw":{"id":"meta","seq":3},"content":"meta"},
          {"role":"user","content":"none"}]})"),
       {{"m1", Role::user, "first"},
        {"m1~1", Role::user, "second"},
        {"m1~2", Role::user, "third"},
        {"seq-12", Role::user, "seq"},
        {"meta", Role::user, "meta"},
        {"user-0", Role::user, "none"}}},
      {"hidden messages and other roles",
       Json::parse(R"({"messages":[
          {"role":"user","runtimeContextCarrier":true,"content":"ctx"},
          {"role":"assistant","__openclaw":{"kind":"compaction"},"content":"gone"},
          {"role":"system","content":"sys"},{"role":"toolResult","content":"out"},
          {"content":"no role"},"not an object",
          {"role":"user","runtimeContextCarrier":"yes","content":{"content":[{"type":"text","text":"kept"}],"text":"ignored"}}]})"),
       {{"user-0", Role::user, "kept"}}},
      {"not a history", Json::parse(R"({"items":[]})"), {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(shown(c.payload), c.entries) << c.name;
  }
}

// Numbers are milliseconds since 1970. The id keeps them in full while createdAt drops the
// fraction: 08:30:00.250Z gives user-1767601800250 but 08:30:00Z. Zero, negative and unreadable
// times all become 0, so their ids collide and get ~1 and ~2.
TEST(OpenClawMessageReader, ReadsTimestamps) {
  const Json payload = Json::parse(R"([
      {"role":"user","content":"ms","timestamp":1000},
      {"role":"user","content":"iso","timestamp":"2026-01-05T08:30:00Z"},
      {"role":"user","content":"fraction","timestamp":"2026-01-05T08:30:00.250Z"},
      {"role":"user","content":"zero","timestamp":0},
      {"role":"user","content":"negative","timestamp":-5},
      {"role":"user","content":"bad","timestamp":"yesterday"}])");
  EXPECT_EQ(
      shown(payload, true),
      (std::vector<Shown>{{"user-1000", Role::user, "ms", "1970-01-01T00:00:01Z"},
                          {"user-1767601800000", Role::user, "iso", "2026-01-05T08:30:00Z"},
                          {"user-1767601800250", Role::user, "fraction", "2026-01-05T08:30:00Z"},
                          {"user-0", Role::user, "zero", "1970-01-01T00:00:00Z"},
                          {"user-0~1", Role::user, "negative", "1970-01-01T00:00:00Z"},
                          {"user-0~2", Role::user, "bad", "1970-01-01T00:00:00Z"}}));
}

// One image of three passes: the second has data outside the base64 alphabet, the third a type
// that is not an image. A message with an image and no text still makes an entry.
TEST(OpenClawMessageReader, TakesImagesOfUserMessages) {
  const Json payload = Json::parse(R"([{"role":"user","id":"u","content":[
      {"type":"image","data":"aGVsbG8=","mimeType":"image/png"},
      {"type":"image","data":"not base64!","mimeType":"image/png"},
      {"type":"image","data":"aGVsbG8=","mimeType":"text/plain"}]}])");
  const auto entries = OpenClawMessageReader::entries(payload);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].images.size(), 1u);
  EXPECT_EQ(entries[0].message.text, "");
}

// The count is 8 × (limit + 1), the extra entry showing whether more exist. Limit 0 counts as 1,
// giving 16; 25 gives 208; 100 gives 328, which is 8 × 41, as if it were 40.
TEST(OpenClawMessageReader, AsksForEightMessagesPerEntryAndPages) {
  struct Asked {
    std::string key;
    int count;
  };
  std::vector<Asked> asked;
  Json answer = Json::object();
  // The lambda reads answer by reference when called, so assigning to answer changes what the next
  // read gets.
  OpenClawMessageReader reader([&](std::string key, int count) -> Awaitable<Json> {
    asked.push_back({key, count});
    co_return answer;
  });
  for (int limit : {0, 1, 25, 100}) {
    testing::runCoroutine([&] { return reader.entries("openclaw:agent:main:x", limit); });
  }
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].key, "agent:main:x");
  EXPECT_EQ(asked[0].count, 16);
  EXPECT_EQ(asked[1].count, 16);
  EXPECT_EQ(asked[2].count, 208);
  EXPECT_EQ(asked[3].count, 328);

  answer = Json::parse(R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},
                           {"role":"user","content":"c"}],"hasMore":false})");
  auto page = testing::runCoroutine([&] { return reader.entries("openclaw:k", 2); });
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_TRUE(page.hasMore) << "older entries exist whatever the payload says";

  // All three entries fit the limit of 5, so hasMore now comes from the payload; the text "yes"
  // below does not count as true.
  answer["hasMore"] = true;
  page = testing::runCoroutine([&] { return reader.entries("openclaw:k", 5); });
  EXPECT_EQ(page.entries.size(), 3u);
  EXPECT_TRUE(page.hasMore);

  answer = Json::object({{"hasMore", "yes"}});
  page = testing::runCoroutine([&] { return reader.entries("openclaw:k", 5); });
  EXPECT_TRUE(page.entries.empty());
  EXPECT_FALSE(page.hasMore);

  // The four reads of the loop and the three after it make seven requests, so the refused id must
  // fail before the lambda runs.
  EXPECT_THROW(testing::runCoroutine([&] { return reader.entries("codex:k", 5); }), ConnectorError);
  EXPECT_EQ(asked.size(), 7u) << "a task of another kind asks the gateway nothing";
}

} // namespace
} // namespace kestro::openclaw
