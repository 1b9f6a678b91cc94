// Values read straight from text against the same text read through the tree: the same value,
// or, where the direct reader leaves the text to the tree, the same value or error from decode.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TextEdits.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/RecordFixtures.hpp"
#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace kestro {
namespace {

template <typename T> struct Outcome {
  std::optional<T> value;
  std::string error;
};

template <typename T> Outcome<T> throughTree(const std::string &text) {
  try {
    return {ProtocolJSON::decodeValue<T>(ProtocolJSON::parse(text)), ""};
  } catch (const DecodingError &error) {
    return {std::nullopt, error.what()};
  }
}

template <typename T> Outcome<T> decoded(const std::string &text) {
  try {
    return {ProtocolJSON::decode<T>(text), ""};
  } catch (const DecodingError &error) {
    return {std::nullopt, error.what()};
  }
}

// `direct`: whether the direct reader must take the text itself (unset: either way).
template <typename T>
void expectAsTheTree(const std::string &text, std::optional<bool> direct = std::nullopt) {
  const Outcome<T> tree = throughTree<T>(text);
  const std::optional<T> read = ProtocolJSON::readDirectly<T>(text);
  if (direct) {
    EXPECT_EQ(read.has_value(), *direct) << text;
  }
  if (read) {
    ASSERT_TRUE(tree.value) << "read directly what the tree refuses (" << tree.error
                            << "): " << text;
    EXPECT_TRUE(*read == *tree.value) << text;
  }
  const Outcome<T> got = decoded<T>(text);
  EXPECT_EQ(got.value.has_value(), tree.value.has_value()) << text;
  if (got.value && tree.value) {
    EXPECT_TRUE(*got.value == *tree.value) << text;
  }
  EXPECT_EQ(got.error, tree.error) << text;
}

// `text` (an object written by the protocol's writer) with the value of its member `key`
// replaced by `value` (raw text), or with that member added at the end.
std::string withMember(const std::string &text, const std::string &key, const std::string &value) {
  const std::string name = "\"" + key + "\":";
  const std::size_t at = text.find(name);
  if (at == std::string::npos) {
    return text.substr(0, text.size() - 1) + "," + name + value + "}";
  }
  const std::size_t start = at + name.size();
  std::size_t end = start;
  if (text[end] == '"') {
    for (++end; text[end] != '"'; ++end) {
      end += text[end] == '\\' ? 1 : 0;
    }
    ++end;
  } else {
    for (int depth = 0; depth > 0 || (text[end] != ',' && text[end] != '}'); ++end) {
      depth += text[end] == '{' || text[end] == '['   ? 1
               : text[end] == '}' || text[end] == ']' ? -1
                                                      : 0;
    }
  }
  return text.substr(0, start) + value + text.substr(end);
}

TEST(JSONTextReader, RecordsReadStraightFromTextAreThoseOfTheTree) {
  const std::string full = ProtocolJSON::encode(fixtures::sampleTask());
  const std::string minimal = ProtocolJSON::encode(fixtures::minimalTask());
  TaskRecord codex = fixtures::minimalTask();
  codex.title = "修复构建 ✓ \"quoted\" back\\slash /path\n\ttabbed";
  codex.lastMessage = std::string(300, 'x') + "\xF0\x9F\x98\x80";
  codex.model = "gpt-5.1";
  const std::string escaped = ProtocolJSON::encode(codex);
  // Members in reverse order and white space between every token.
  std::string reversed = "{";
  const Json members = Json::parse(minimal);
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed += std::string(reversed.size() > 1 ? " ,\n " : " ") + "\"" + it.key() + "\" :\t" +
                it.value().dump();
  }
  reversed += " }";

  struct Case {
    std::string text;
    std::optional<bool> direct;
  };
  const std::vector<Case> cases = {
      {minimal, true},
      {escaped, true},
      {reversed, true},
      {withMember(minimal, "model", "null"), true},
      {withMember(minimal, "lastMessage", "\"\""), true},
      // Left to the tree: a repeated, unknown or null required key, a missing one, a \u
      // escape, a value the enumeration lacks, text after the value, ill-formed UTF-8, a raw
      // control character, broken record rules.
      {withMember(minimal, "title", "\"a\",\"title\":\"b\""), false},
      {withMember(minimal, "extra", "1"), false},
      {withMember(minimal, "title", "null"), false},
      {"{\"agentId\":\"agent-1\"}", false},
      {withMember(minimal, "title", "\"caf\\u00e9\""), false},
      {withMember(minimal, "status", "\"sleeping\""), false},
      {minimal + " x", false},
      {withMember(minimal, "title", "\"bad \x80 byte\""), false},
      {withMember(minimal, "title", "\"tab\there\""), false},
      {withMember(minimal, "model", "\"not a model!\""), false},
      {withMember(minimal, "connectorId", "\"my-agent\""), false},
      {withMember(minimal, "controllable", "1"), false},
      {"[]", false},
      {"", false},
  };
  for (const auto &[text, direct] : cases) {
    expectAsTheTree<TaskRecord>(text, direct);
  }
  // Every field set: the artifacts have no direct reader, so the tree reads the task.
  expectAsTheTree<TaskRecord>(full, false);
  TaskRecord withoutArtifacts = fixtures::sampleTask();
  withoutArtifacts.artifacts.reset();
  withoutArtifacts.systemPermission.reset();
  withoutArtifacts.diagnosis.reset();
  expectAsTheTree<TaskRecord>(ProtocolJSON::encode(withoutArtifacts), true);
}

TEST(JSONTextReader, NumbersListsAndMapsFollowTheTreesRules) {
  const std::vector<std::pair<std::string, std::optional<bool>>> integers = {
      {"[1,-2,3]", true},      {"[-0]", true},           {"[]", true},
      {"[2147483647]", true},  {"[5.0]", false},         {"[1e2]", false},
      {"[2147483648]", false}, {"[-2147483649]", false}, {"[18446744073709551616]", false},
      {"[1,]", false},         {"[01]", false},          {"[\"1\"]", false}};
  for (const auto &[text, direct] : integers) {
    expectAsTheTree<std::vector<int>>(text, direct);
  }
  expectAsTheTree<std::vector<std::uint64_t>>("[18446744073709551615,0]", true);
  expectAsTheTree<std::vector<std::uint64_t>>("[-1]", false);
  expectAsTheTree<std::vector<std::uint64_t>>("[-0]", true);
  expectAsTheTree<std::vector<std::int64_t>>("[-9223372036854775808]", true);
  expectAsTheTree<std::map<std::string, std::int64_t>>(R"({"a":1,"b":-2})", true);
  expectAsTheTree<std::map<std::string, std::int64_t>>(R"({"a":1,"a":2})", false);
  expectAsTheTree<std::vector<std::optional<std::string>>>(R"([null,"x",""])", true);
  expectAsTheTree<std::vector<bool>>("[true,false]", true);
  expectAsTheTree<std::vector<bool>>("[tru]", false);
}

TEST(JSONTextReader, FramesOfSealedEventsReadAsTheTreeReadsThem) {
  const PairSealer sealer(PairKey::random(), Sealer::randomNonce);
  const SealedEvent sealed =
      SealedEvent::seal(Event::makeTaskUpdated(fixtures::minimalTask()), "agent-1", sealer);
  const std::string frame = agentFrameText(sealed);
  expectAsTheTree<AgentFrame>(frame, true);
  EXPECT_EQ(ProtocolJSON::decode<AgentFrame>(frame).event.open(sealer),
            Event::makeTaskUpdated(fixtures::minimalTask()));
  const std::string event = ProtocolJSON::encode(sealed);
  const std::vector<std::pair<std::string, std::optional<bool>>> events = {
      {event, true},
      // A payload of another kind is dropped, as the tree drops it.
      {withMember(event, "taskId", "\"x\""), true},
      {withMember(event, "notify", "null"), true},
      {withMember(event, "kind", "\"notify\""), false},
      {withMember(event, "kind", "\"taskUpdated\",\"kind\":\"taskUpdated\""), false},
      {withMember(event, "snapshot", "{}"), false},
      {"{\"kind\":\"taskUpdated\"}", false},
  };
  for (const auto &[text, direct] : events) {
    expectAsTheTree<SealedEvent>(text, direct);
  }
  const RelayFrame command{RelayFrame::FrameType::command,
                           SealedCommand{"c1", "agent-1", "2024-05-01T09:00:00Z", Sealed{"AQID"}}};
  expectAsTheTree<RelayFrame>(ProtocolJSON::encode(command), true);
}

// Small random changes of a task's text: decode answers as the tree does, every time.
TEST(JSONTextReader, ChangedTextsDecodeAsTheTreeDecodesThem) {
  TaskRecord task = fixtures::minimalTask();
  task.lastMessage = "line\n\"two\" 中文";
  task.model = "gpt-5.1";
  const std::string seed = ProtocolJSON::encode(task);
  const std::string bytes = "\"\\{}[]:,0123456789-.eutrfnl \x80\xC3\xA9\x01/ax";
  std::mt19937 random(20261217);
  for (int i = 0; i < 3000; ++i) {
    expectAsTheTree<TaskRecord>(fixtures::randomlyEdited(seed, bytes, random));
  }
}

} // namespace
} // namespace kestro
