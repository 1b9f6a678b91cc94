// Records written straight to text against the same records written through their JSON tree
// (and the JSON library's own dump of that tree): the same bytes, and the same errors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace kestro {
namespace {

std::string libraryText(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Texts that take every path of the string writer: escapes, "/", control characters, multi-byte
// and ill-formed UTF-8 (written as U+FFFD), and a long run.
const std::vector<std::string> awkwardTexts = {
    "",
    "a/b\\c\"d",
    "line\nfeed\ttab\r\b\f",
    std::string("nul\0and \x01\x1F", 10),
    "中文：完成了 ✓ \xF0\x9F\x98\x80",
    "bad \x80 byte \xC3\xA9 \xED\xA0\x80 cut \xE4\xB8",
    "\x7F delete",
    std::string(5000, 'x') + "\"" + std::string(100, '/'),
};

Snapshot fullSnapshot() {
  return Snapshot{{fixtures::sampleAgent()},
                  {fixtures::sampleTask(), fixtures::minimalTask()},
                  {fixtures::sampleProject()},
                  {fixtures::sampleResult(),
                   CommandResult{"c2", true, std::nullopt, std::nullopt, "2024-05-01T09:33:00Z"}},
                  {fixtures::samplePage()},
                  -7,
                  "2024-05-01T09:34:00Z"};
}

// Every text field of the full snapshot's records carries the awkward text.
Snapshot awkwardSnapshot(const std::string &text) {
  Snapshot snapshot = fullSnapshot();
  snapshot.agents[0].name = text;
  snapshot.agents[0].connectors[0].lastError = text;
  snapshot.tasks[0].title = text;
  snapshot.tasks[0].lastMessage = text;
  snapshot.tasks[0].pendingRequest->questions->at(0).options[0].label = text;
  snapshot.tasks[0].artifacts->at(0).title = text;
  snapshot.tasks[1].projectPath = text;
  snapshot.projects[0].name = text;
  snapshot.recentResults[0].error = text;
  snapshot.recentMessages[0].messages[0].text = text;
  snapshot.generatedAt = text;
  return snapshot;
}

// Written directly, through the tree, and by the library: one text.
template <typename T> void expectTreeBytes(const T &value, const std::string &label) {
  const Json tree = toJSONValue(value);
  const std::string direct = ProtocolJSON::encode(value);
  EXPECT_EQ(direct, ProtocolJSON::encode(tree)) << label;
  EXPECT_EQ(direct, libraryText(tree)) << label;
  std::string appended = "prefix";
  ProtocolJSON::encodeInto(value, appended);
  EXPECT_EQ(appended, "prefix" + direct) << label;
}

TEST(JSONTextWriter, WritesSnapshotsAsTheirTreesAreWritten) {
  expectTreeBytes(Snapshot{}, "empty");
  expectTreeBytes(fullSnapshot(), "full");
  for (std::size_t i = 0; i < awkwardTexts.size(); ++i) {
    expectTreeBytes(awkwardSnapshot(awkwardTexts[i]), "text " + std::to_string(i));
  }
  // Numbers at their edges: the library's shortest forms and both integer types.
  for (double duration : {0.0, -0.0, 0.1, 12.5, 1e300, 2.5e-308, 5.0}) {
    Snapshot snapshot = fullSnapshot();
    snapshot.tasks[0].artifacts->at(0).duration = duration;
    snapshot.tasks[0].artifacts->at(0).size = std::numeric_limits<std::int64_t>::min();
    snapshot.seq = std::numeric_limits<std::int64_t>::max();
    expectTreeBytes(snapshot, "duration " + std::to_string(duration));
  }
}

TEST(JSONTextWriter, WritesSealedFramesAsTheirTreesAreWritten) {
  const PairSealer pair(PairKey::random(), Sealer::fixtureNonce);
  TaskMessages page = fixtures::samplePage();
  std::vector<Event> events = {Event::makeSnapshot(awkwardSnapshot(awkwardTexts[4])),
                               Event::makeTaskUpdated(fixtures::sampleTask()),
                               Event::makeTaskRemoved("t/1\"x"),
                               Event::makeCommandResult(fixtures::sampleResult()),
                               Event::makeNotify(Notify::done("t1", "a", "b")),
                               Event::makeTaskMessages(page)};
  for (const auto &event : events) {
    const SealedEvent sealed = SealedEvent::seal(event, "agent-1", pair);
    const std::string label(toWire(event.kind));
    expectTreeBytes(sealed, label);
    expectTreeBytes(AgentFrame{AgentFrame::FrameType::event, sealed}, label);
    EXPECT_EQ(agentFrameText(sealed),
              libraryText(toJSONValue(AgentFrame{AgentFrame::FrameType::event, sealed})))
        << label;
  }
  const auto sealedSnapshot = SealedSnapshot::seal(fullSnapshot(), pair.content);
  expectTreeBytes(ClientFrame::makeSnapshot(sealedSnapshot), "client snapshot");
  expectTreeBytes(ClientFrame::changedTo(-3), "client changed");
  expectTreeBytes(ClientFrame{ClientFrame::FrameType::snapshot, std::nullopt, 4}, "no snapshot");
  expectTreeBytes(ClientFrame{ClientFrame::FrameType::changed, sealedSnapshot, std::nullopt},
                  "no seq");
}

// Long runs are skipped in wide steps: a character that needs care at any place of a long text
// is written and read as the library writes and reads it.
TEST(JSONTextWriter, LongTextsWithACharacterToEscapeAnywhere) {
  for (std::size_t at = 0; at < 300; ++at) {
    for (const std::string special : {"\"", "\\", "\n", "\x7F", "\xE4\xB8\xAD", "\xFF"}) {
      std::string text(300, 'x');
      text.replace(at, 1, special);
      const Json value = {{"text", text}};
      const std::string written = ProtocolJSON::encode(value);
      ASSERT_EQ(written, libraryText(value)) << at;
      ASSERT_EQ(ProtocolJSON::parse(written), Json::parse(written)) << at;
    }
  }
}

TEST(JSONTextWriter, FailsAsTheTreeFailsWithThePath) {
  Snapshot snapshot = fullSnapshot();
  snapshot.tasks[0].artifacts->at(0).duration = std::numeric_limits<double>::quiet_NaN();
  try {
    ProtocolJSON::encode(snapshot);
    ADD_FAILURE() << "a NaN was written";
  } catch (const EncodingError &error) {
    EXPECT_EQ(codingPathText(error.codingPath()), "tasks[0].artifacts[0].duration");
  }
  std::string text = "kept";
  EXPECT_THROW(ProtocolJSON::encodeInto(snapshot, text), EncodingError);

  // An event without its payload: refused by the frame's writer at the event's key.
  try {
    agentFrameText(SealedEvent{Event::Kind::notify});
    ADD_FAILURE() << "an event without its payload was written";
  } catch (const EncodingError &error) {
    EXPECT_EQ(codingPathText(error.codingPath()), "event");
  }
}

// A record whose decoder keeps a copy of its reader, to report against it after the decode.
struct KeptReader {
  static inline std::optional<JSONReader> kept;
  std::string name;
  static KeptReader fromJSON(const JSONReader &in) {
    kept = in;
    return KeptReader{in.required<std::string>("name")};
  }
};

TEST(JSONReader, ReportsNestedPathsAndCopiesKeepTheirPath) {
  const Json document = Json::parse(R"({"outer":{"list":[{"name":"a"},{"name":"b"}]}})");
  {
    const JSONReader root(document);
    const auto list = root.member("outer").required<std::vector<KeptReader>>("list");
    ASSERT_EQ(list.size(), 2u);
  }
  // The readers the copy came from are gone; the copy still knows where it was.
  ASSERT_TRUE(KeptReader::kept);
  EXPECT_EQ(codingPathText(KeptReader::kept->path()), "outer.list[1]");
  try {
    KeptReader::kept->failHere(DecodingError::Kind::dataCorrupted, "late");
  } catch (const DecodingError &error) {
    EXPECT_EQ(codingPathText(error.codingPath()), "outer.list[1]");
  }
  KeptReader::kept.reset();

  // Errors deep inside lists, maps and optionals read in place carry the whole path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":{"b":[1,2,"x"]}})", "a.b[2]"},
      {R"({"a":{"b":[1],"c":{"d":[true]}}})", "a.c.d[0]"},
      {R"({"a":{"b":[1],"c":{"d":[3,null,4]}}})", "a.c.d[1]"},
  };
  struct Inner {
    std::vector<int> b;
    std::optional<std::map<std::string, std::vector<int>>> c;
    static Inner fromJSON(const JSONReader &in) {
      return Inner{in.required<std::vector<int>>("b"),
                   in.optional<std::map<std::string, std::vector<int>>>("c")};
    }
  };
  for (const auto &[text, path] : cases) {
    try {
      const Json value = Json::parse(text);
      JSONReader(value).required<Inner>("a");
      ADD_FAILURE() << text;
    } catch (const DecodingError &error) {
      EXPECT_EQ(codingPathText(error.codingPath()), path) << text;
    }
  }
  const Json missing = Json::parse(R"({"a":{"c":{}}})");
  try {
    JSONReader(missing, {std::string("top")}).required<Inner>("a");
    ADD_FAILURE() << "a missing key was read";
  } catch (const DecodingError &error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(codingPathText(error.codingPath()), "top.a.b");
  }
}

} // namespace
} // namespace kestro
