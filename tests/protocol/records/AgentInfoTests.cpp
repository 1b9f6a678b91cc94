/*
 * Pins the rules that agent, connector and model records enforce while they are decoded, along
 * with the text forms of connector references and platforms. Most record tests start from a valid
 * JSON document, break one thing, and name the path and message that must come back. Rows that
 * break two things fix which rule is reported first, so reordering checks in a fromJSON can fail
 * here. Accepted variants sit right at the limits, next to the refused ones just past them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

using fixtures::RuleCase;

TEST(ConnectorRef, ParsesOnlyWellFormedTextForms) {
  // The longest id allowed after "acp:"; the row that adds one more "a" has 33 characters and is
  // refused.
  const std::string id32(32, 'a');
  const struct {
    std::string text;
    // Empty means that parse must refuse the text. Bare "acp" is refused even though a reference
    // of that kind without an id can be constructed, as the next test does.
    std::optional<ConnectorRef> expected;
  } cases[] = {
      {"codex", ConnectorRef(ConnectorKind::codex)},
      {"dsh", ConnectorRef(ConnectorKind::dsh)},
      {"acp:my-agent", ConnectorRef::acp("my-agent")},
      {"acp:-lead", ConnectorRef::acp("-lead")},
      {"acp:" + id32, ConnectorRef::acp(id32)},
      {"codex:x", std::nullopt},
      {"codex:", std::nullopt},
      {"acp", std::nullopt},
      {"acp:", std::nullopt},
      {"acp:My-agent", std::nullopt},
      {"acp:a:b", std::nullopt},
      {"acp:a b", std::nullopt},
      {"acp:é", std::nullopt},
      {"acp:" + id32 + "a", std::nullopt},
      {"", std::nullopt},
      {"gemini", std::nullopt},
      {"Codex", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ConnectorRef::parse(c.text), c.expected) << c.text;
    if (c.expected) {
      // For accepted texts, description gives back exactly what was parsed, so the text form can
      // be stored and read again.
      EXPECT_EQ(c.expected->description(), c.text);
    }
  }
}

TEST(ConnectorRef, KeepsTheIdForAcpOnlyAndOrdersByText) {
  // The constructor drops an id given with a kind other than acp. Otherwise two references to
  // codex could differ by an id that their text does not show.
  ConnectorRef codex(ConnectorKind::codex, "x");
  EXPECT_EQ(codex.id(), std::nullopt);
  EXPECT_EQ(codex.description(), "codex");
  EXPECT_EQ(codex, ConnectorRef(ConnectorKind::codex));
  // The constructor does not validate.
  EXPECT_EQ(ConnectorRef(ConnectorKind::acp, "Not Valid").id(), "Not Valid");

  std::vector<ConnectorRef> refs;
  // One reference per kind, none with an id, so a new kind changes the expected list below.
  for (auto kind : allCases<ConnectorKind>()) {
    refs.emplace_back(kind);
  }
  refs.push_back(ConnectorRef::acp("b"));
  refs.push_back(ConnectorRef::acp("a"));
  // Order follows the text, not the enum: "acp" is a prefix of "acp:a" and so comes before it, and
  // the other kinds follow alphabetically.
  std::sort(refs.begin(), refs.end());
  std::vector<std::string> texts;
  for (const auto &ref : refs) {
    texts.push_back(ref.description());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"acp", "acp:a", "acp:b", "claude", "codex", "dsh",
                                             "hermes", "openclaw", "pi"}));

  // The two equal references collapse into one, while acp without an id stays a separate element,
  // which leaves two.
  std::unordered_set<ConnectorRef> set{ConnectorRef::acp("a"), ConnectorRef::acp("a"),
                                       ConnectorRef(ConnectorKind::acp)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AgentPlatform, CarriesUnlistedTextsAndComparesByText) {
  // Matching is case-sensitive, so this reads as other, but the original text is kept and written
  // back unchanged instead of being replaced by a generic one.
  AgentPlatform capitalised("Windows");
  EXPECT_EQ(capitalised.value(), AgentPlatformCase::other);
  EXPECT_EQ(ProtocolJSON::encode(capitalised), "\"Windows\"");
  EXPECT_NE(capitalised, AgentPlatformCase::windows);

  // Built as unlisted although the text is a listed one. Equality goes by text, so it still equals
  // the windows case, and the hash has to agree or unordered containers would treat equal
  // platforms as different.
  auto carried = AgentPlatform::unlisted("windows");
  EXPECT_EQ(carried, AgentPlatformCase::windows);
  EXPECT_EQ(std::hash<AgentPlatform>{}(carried),
            std::hash<AgentPlatform>{}(AgentPlatformCase::windows));
  // A trip through JSON brings it back as the listed case, because decoding looks at nothing but
  // the text.
  EXPECT_EQ(ProtocolJSON::decode<AgentPlatform>(ProtocolJSON::encode(carried)).value(),
            AgentPlatformCase::windows);
  EXPECT_EQ(AgentPlatform("").value(), AgentPlatformCase::other);
  EXPECT_EQ(ProtocolJSON::decode<AgentPlatform>("\"linux\"").value(), AgentPlatformCase::linux);
}

TEST(ModelOption, ValidatesIdsAndEfforts) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // 26 + 26 + 12 characters make exactly 64, the longest id accepted; the next row but none of the
  // shorter ones goes over with a 65th.
  const std::string id64 = letters + letters + "ABCDEFGHIJ.:";
  ASSERT_EQ(id64.size(), 64u);
  // Efforts follow a narrower rule than ids: "High", "a_b" and 17 letters are all good ids but not
  // efforts, whose limit is 16 characters.
  const struct {
    std::string text;
    bool id;
    bool effort;
  } cases[] = {
      {"gpt-5.1/codex:mini_2", true, false},
      {"Claude-Opus", true, false},
      {id64, true, false},
      {id64 + "x", false, false},
      {"-x", false, false},
      {"", false, false},
      {"a b", false, false},
      {"modèle", false, false},
      {"x-high", true, true},
      {"high", true, true},
      {"High", true, false},
      {"-high", false, false},
      {std::string(16, 'e'), true, true},
      {std::string(17, 'e'), true, false},
      {"a_b", true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ModelOption::isValidId(c.text), c.id) << c.text;
    EXPECT_EQ(ModelOption::isValidEffort(c.text), c.effort) << c.text;
  }
}

TEST(ModelOption, DecodingChecksItsRulesInOrder) {
  // All rules hold here, including that defaultEffort is one of the efforts, so each row below
  // fails just for what it changes.
  const Json valid = {{"id", "gpt-5"},
                      {"displayName", "GPT"},
                      {"efforts", {"low", "high"}},
                      {"defaultEffort", "high"}};
  // One message covers the count, the form of each value and repeats, so the rows for all three
  // expect the same text.
  const std::string effortsText = "efforts must be 1...8 valid, unique values";
  fixtures::expectRuleFailures<ModelOption>(
      valid,
      {
          {"bad id", [](Json &j) { j["id"] = "-x"; }, "id", "invalid model id"},
          {"bad id wins over efforts",
           [](Json &j) {
             // Both the id and the efforts are now invalid; the error has to name the id, which
             // shows that it is checked first.
             j["id"] = "";
             j["efforts"] = Json::array();
           },
           "id", "invalid model id"},
          {"no efforts", [](Json &j) { j["efforts"] = Json::array(); }, "efforts", effortsText},
          {"nine efforts",
           [](Json &j) { j["efforts"] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; }, "efforts",
           effortsText},
          {"repeated effort",
           [](Json &j) {
             j["efforts"] = {"high", "high"};
           },
           "efforts", effortsText},
          {"capital effort", [](Json &j) { j["efforts"] = {"High"}; }, "efforts", effortsText},
          {"leading dash", [](Json &j) { j["efforts"] = {"-low"}; }, "efforts", effortsText},
          {"long effort", [](Json &j) { j["efforts"] = {std::string(17, 'e')}; }, "efforts",
           effortsText},
          {"default not listed", [](Json &j) { j["defaultEffort"] = "medium"; }, "defaultEffort",
           "defaultEffort must be one of efforts"},
          {"default without efforts", [](Json &j) { j.erase("efforts"); }, "defaultEffort",
           "defaultEffort must be one of efforts"},
      });
  fixtures::expectAccepted<ModelOption>(
      valid, {{"long display name", [](Json &j) { j["displayName"] = std::string(100, 'n'); }},
              {"eight efforts", [](Json &j) {
                 // Eight is the largest count accepted; the row with nine above is refused.
                 j["efforts"] = {"a", "b", "c", "d", "e", "f", "g", "h"};
                 // The sample's default, "high", is not in the new list, so it must change too or
                 // the defaultEffort rule would refuse the document.
                 j["defaultEffort"] = "h";
               }}});
}

TEST(ConnectorInfo, DecodingChecksItsRulesInOrder) {
  // The sample is of kind acp and has a connectorId, which the rows about ids rely on: erasing the
  // id breaks one rule, and changing just the kind to codex breaks the opposite one.
  const Json valid = toJSONValue(fixtures::sampleConnector());
  // Ids run m0, m1 and so on, so a list of any length is unique and a row with too many models
  // fails for its count alone.
  auto models = [](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back({{"id", "m" + std::to_string(i)}, {"displayName", "M"}});
    }
    return list;
  };
  const std::string modelsText = "models must be 1...24 entries, unique by id";
  fixtures::expectRuleFailures<ConnectorInfo>(
      valid, {
                 {"no models", [](Json &j) { j["models"] = Json::array(); }, "models", modelsText},
                 {"25 models", [&](Json &j) { j["models"] = models(25); }, "models", modelsText},
                 {"same model twice",
                  [&](Json &j) {
                    j["models"] = models(2);
                    // The second model, m1, takes the id of the first, leaving a list of valid
                    // length with a repeat.
                    j["models"][1]["id"] = "m0";
                  },
                  "models", modelsText},
                 {"bad model inside",
                  [&](Json &j) {
                    j["models"] = models(3);
                    // The model's own check fails, and the path gains the place in the list:
                    // "models[1].id". It is reported in place of the connector's message about its
                    // models.
                    j["models"][1]["id"] = "a b";
                  },
                  "models[1].id", "invalid model id"},
                 {"negative count", [](Json &j) { j["taskCount"] = -1; }, "taskCount",
                  "taskCount must be >= 0, got -1"},
                 {"models text wins",
                  [](Json &j) {
                    // With a negative count and an empty list together, the models message must
                    // win.
                    j["taskCount"] = -1;
                    j["models"] = Json::array();
                  },
                  "models", modelsText},
                 {"acp without id", [](Json &j) { j.erase("connectorId"); }, "connectorId",
                  "kind acp needs a valid connectorId"},
                 {"acp with null id", [](Json &j) { j["connectorId"] = nullptr; }, "connectorId",
                  "kind acp needs a valid connectorId"},
                 {"acp upper-case id", [](Json &j) { j["connectorId"] = "My-agent"; },
                  "connectorId", "kind acp needs a valid connectorId"},
                 {"codex with id", [](Json &j) { j["kind"] = "codex"; }, "connectorId",
                  "connectorId is only allowed for kind acp"},
             });
  fixtures::expectAccepted<ConnectorInfo>(
      valid,
      {{"24 models", [&](Json &j) { j["models"] = models(24); }}, {"codex without id", [](Json &j) {
                                                                     j["kind"] = "codex";
                                                                     // Needed along with the change of kind, because a
                                                                     // connectorId is refused for anything but acp.
                                                                     j.erase("connectorId");
                                                                   }}});
  // An unknown status is refused, unlike an unknown platform, which is carried along as text.
  EXPECT_EQ(fixtures::decodeError<ConnectorInfo>([&] {
              Json j = valid;
              j["status"] = "broken";
              return j;
            }())
                .kind(),
            DecodingError::Kind::dataCorrupted);
}

TEST(HostCapabilities, AbsentFlagsMeanOffered) {
  // A missing flag is read as support, so a host that says nothing about a feature is still
  // offered it.
  auto none = ProtocolJSON::decode<HostCapabilities>("{}");
  EXPECT_TRUE(none.supportsRemoteControl() && none.supportsPreviews() && none.supportsFetchFile() &&
              none.supportsFetchChanges());
  // The absence itself is kept: encoding does not turn the assumed support into explicit true
  // values.
  EXPECT_EQ(ProtocolJSON::encode(none), "{}");
  // Only an explicit false switches a feature off, and it leaves the other three as they were.
  auto noPreviews = ProtocolJSON::decode<HostCapabilities>(R"({"previews":false})");
  EXPECT_FALSE(noPreviews.supportsPreviews());
  EXPECT_TRUE(noPreviews.supportsRemoteControl() && noPreviews.supportsFetchFile() &&
              noPreviews.supportsFetchChanges());
}

TEST(AgentInfo, DecodingChecksItsRulesInOrder) {
  // The flags that are "only written as true" have one spelling for off, which is leaving the key
  // out; false is an error for them. canRemoveProjects is different and accepts false, as the
  // accepted rows show.
  const Json valid = toJSONValue(fixtures::sampleAgent());
  // Ids a0, a1 and so on keep the connectors distinct, so 17 of them break the limit of 16 and not
  // the rule on uniqueness.
  auto connectors = [](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(toJSONValue(ConnectorInfo{
          .kind = ConnectorKind::acp, .connectorId = "a" + std::to_string(i), .displayName = "A"}));
    }
    return list;
  };
  Json codex = toJSONValue(ConnectorInfo{.kind = ConnectorKind::codex, .displayName = "C"});
  fixtures::expectRuleFailures<AgentInfo>(
      valid,
      {
          {"17 connectors", [&](Json &j) { j["connectors"] = connectors(17); }, "connectors",
           "at most 16 connectors, got 17"},
          {"bad connector inside", [](Json &j) { j["connectors"][1]["taskCount"] = -2; },
           "connectors[1].taskCount", "taskCount must be >= 0, got -2"},
          {"two codex",
           [&](Json &j) {
             // Neither has an id, so both are the same (kind, connectorId) pair; an absent id
             // counts as equal to another absent id.
             j["connectors"] = {codex, codex};
           },
           "connectors", "connectors must be unique by (kind, connectorId)"},
          {"worktrees false", [](Json &j) { j["worktrees"] = false; }, "worktrees",
           "worktrees is only written as true"},
          {"workspace false", [](Json &j) { j["workspace"] = false; }, "workspace",
           "workspace is only written as true"},
          {"canRestartConnectors false", [](Json &j) { j["canRestartConnectors"] = false; },
           "canRestartConnectors", "canRestartConnectors is only written as true"},
          {"canChooseProjectParent false", [](Json &j) { j["canChooseProjectParent"] = false; },
           "canChooseProjectParent", "canChooseProjectParent is only written as true"},
          {"count wins over flags",
           [&](Json &j) {
             // Too many connectors and a false flag at once: the connectors are reported, so their
             // check comes before those of the flags.
             j["connectors"] = connectors(17);
             j["worktrees"] = false;
           },
           "connectors", "at most 16 connectors, got 17"},
      });
  fixtures::expectAccepted<AgentInfo>(
      valid, {{"16 acp connectors", [&](Json &j) { j["connectors"] = connectors(16); }},
              {"canRemoveProjects false", [](Json &j) { j["canRemoveProjects"] = false; }},
              {"unknown platform", [](Json &j) { j["platform"] = "plan9"; }}});
}

TEST(AgentInfo, EncodesRequiredKeysAndRoundTrips) {
  // Nothing optional is set. The expected text shows that connectors and online are written even
  // when empty or false, while unset optionals leave no key.
  AgentInfo minimal{.agentId = "a",
                    .name = "n",
                    .platform = AgentPlatformCase::linux,
                    .lastSeenAt = "2024-05-01T09:30:00Z",
                    .appVersion = "1"};
  EXPECT_EQ(
      ProtocolJSON::encode(minimal),
      R"({"agentId":"a","appVersion":"1","connectors":[],"lastSeenAt":"2024-05-01T09:30:00Z","name":"n","online":false,"platform":"linux"})");
  EXPECT_EQ(fixtures::roundTrip(minimal), minimal);
  const auto full = fixtures::sampleAgent();
  EXPECT_EQ(fixtures::roundTrip(full), full);
  // Equal records must hash alike, here after a trip through text with the sample's members filled
  // in.
  EXPECT_EQ(std::hash<AgentInfo>{}(fixtures::roundTrip(full)), std::hash<AgentInfo>{}(full));
  // The reference is put together from the connector's kind and connectorId, not stored in the
  // JSON as a text of its own.
  EXPECT_EQ(full.connectors[0].ref(), ConnectorRef::acp("my-agent"));
}

} // namespace
} // namespace kestro
