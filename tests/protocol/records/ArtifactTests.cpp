/*
 * Checks that an artifact's decoder looks at structure alone: key presence, value types and known
 * kinds, but not whether sizes, ports or times make sense. Each case edits a copy of one minimal
 * document and expects it to be accepted or to fail at a given path.
 */
#include <gtest/gtest.h>

#include "protocol/records/Artifact.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

// Compact and with its keys sorted, just as the encoder writes them, so re-encoded text can be
// compared with it directly.
const char *const minimalText =
    R"({"createdAt":"2024-05-01T09:30:00Z","id":"a1","kind":"link","title":"t"})";

TEST(Artifact, RequiredKeysAloneRoundTrip) {
  auto artifact = ProtocolJSON::decode<Artifact>(minimalText);
  EXPECT_EQ(artifact, (Artifact{"a1", ArtifactKind::link, "t", "2024-05-01T09:30:00Z"}));
  EXPECT_EQ(ProtocolJSON::encode(artifact), minimalText);
  const auto full = fixtures::sampleArtifact();
  EXPECT_EQ(fixtures::roundTrip(full), full);
}

TEST(Artifact, ChecksOnlyStructure) {
  const Json valid = Json::parse(minimalText);
  fixtures::expectAccepted<Artifact>(
      valid, {{"long title", [](Json &j) { j["title"] = std::string(200, 'x'); }},
              {"fractional duration", [](Json &j) { j["duration"] = 12.5; }},
              {"negative size and port",
               [](Json &j) {
                 // Negative whole numbers pass, while 12.5 is refused below: the type is checked,
                 // not the range.
                 j["size"] = -1;
                 j["port"] = -80;
               }},
              {"any time text", [](Json &j) { j["createdAt"] = "yesterday"; }}});
  const struct {
    const char *name;
    std::function<void(Json &)> change;
    const char *path;
  } failures[] = {
      {"capital kind", [](Json &j) { j["kind"] = "Image"; }, "kind"},
      {"unknown kind", [](Json &j) { j["kind"] = "movie"; }, "kind"},
      {"fractional size", [](Json &j) { j["size"] = 12.5; }, "size"},
      {"fractional port", [](Json &j) { j["port"] = 12.5; }, "port"},
      {"missing createdAt", [](Json &j) { j.erase("createdAt"); }, "createdAt"},
  };
  for (const auto &f : failures) {
    // A fresh copy for each row, so one change cannot affect the next.
    Json document = valid;
    f.change(document);
    EXPECT_EQ(codingPathText(fixtures::decodeError<Artifact>(document).codingPath()), f.path)
        << f.name;
  }
}

TEST(Artifact, AbsentAndFalseRemoteControlDiffer) {
  Artifact plain{"a1", ArtifactKind::file, "t", "2024-05-01T09:30:00Z"};
  Artifact withFalse = plain;
  // Now set to false instead of left empty, and both equality and the hash must tell these apart.
  withFalse.remoteControl = false;
  EXPECT_NE(plain, withFalse);
  EXPECT_NE(std::hash<Artifact>{}(plain), std::hash<Artifact>{}(withFalse));
}

} // namespace
} // namespace kestro
