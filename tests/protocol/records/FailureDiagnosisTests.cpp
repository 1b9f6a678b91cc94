#include <gtest/gtest.h>

#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

FailureDiagnosis decode(const std::string &text) {
  return ProtocolJSON::decode<FailureDiagnosis>(text);
}

TEST(FailureDiagnosis, UnlistedTextsAreCarriedAndWrittenBack) {
  auto unknown = decode(R"({"kind":"quotaMelted"})");
  EXPECT_EQ(unknown.kind.value(), FailureKind::unknown);
  EXPECT_EQ(unknown.kind.rawValue(), "quotaMelted");
  EXPECT_EQ(ProtocolJSON::encode(unknown), R"({"kind":"quotaMelted"})");

  auto folder = decode(R"({"folder":"tapeDrive","kind":"folderAccessDenied"})");
  EXPECT_EQ(folder.folder->value(), FailureFolder::unknown);
  EXPECT_EQ(ProtocolJSON::encode(folder), R"({"folder":"tapeDrive","kind":"folderAccessDenied"})");

  EXPECT_EQ(FailureDiagnosis::Kind("").value(), FailureKind::unknown);
  EXPECT_EQ(FailureDiagnosis::Kind("NotSignedIn").value(), FailureKind::unknown);
  EXPECT_EQ(FailureDiagnosis::Folder("iCloudDrive").value(), FailureFolder::iCloudDrive);
}

TEST(FailureDiagnosis, EqualsTheConstructorsForTheSameTexts) {
  EXPECT_EQ(decode(R"({"kind":"usageLimit","resetsAt":"tomorrow-ish"})"),
            FailureDiagnosis::usageLimit("tomorrow-ish"));
  EXPECT_EQ(decode(R"({"kind":"folderAccessDenied","folder":"removableVolume"})"),
            FailureDiagnosis::folderAccessDenied(FailureFolder::removableVolume));
  EXPECT_EQ(decode(R"({"kind":"projectMissing","folder":null})"),
            FailureDiagnosis::projectMissing());
  EXPECT_EQ(ProtocolJSON::encode(FailureDiagnosis::usageLimit(std::nullopt)),
            R"({"kind":"usageLimit"})");

  // Any combination of fields is kept.
  auto mixed = decode(R"({"kind":"usageLimit","folder":"desktop"})");
  EXPECT_EQ(mixed.folder, FailureDiagnosis::Folder(FailureFolder::desktop));
  EXPECT_EQ(decode(R"({"kind":"projectMissing","resetsAt":"x"})").resetsAt, "x");

  FailureDiagnosis carried{FailureDiagnosis::Kind::unlisted("notSignedIn")};
  EXPECT_EQ(carried, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(std::hash<FailureDiagnosis>{}(carried),
            std::hash<FailureDiagnosis>{}(FailureDiagnosis::notSignedIn()));
  EXPECT_EQ(fixtures::roundTrip(carried).kind.value(), FailureKind::notSignedIn);
  EXPECT_EQ(fixtures::roundTrip(fixtures::sampleDiagnosis()), fixtures::sampleDiagnosis());
}

TEST(FailureDiagnosis, FailsOnlyForStructure) {
  using K = DecodingError::Kind;
  const struct {
    const char *text;
    K kind;
    const char *path;
  } cases[] = {
      {R"({"folder":"desktop"})", K::keyNotFound, "kind"},
      {R"({"kind":3})", K::typeMismatch, "kind"},
      {R"({"kind":"usageLimit","folder":1})", K::typeMismatch, "folder"},
      {R"({"kind":"usageLimit","resetsAt":false})", K::typeMismatch, "resetsAt"},
  };
  for (const auto &c : cases) {
    auto error = fixtures::decodeError<FailureDiagnosis>(Json::parse(c.text));
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(codingPathText(error.codingPath()), c.path) << c.text;
  }
}

} // namespace
} // namespace kestro
