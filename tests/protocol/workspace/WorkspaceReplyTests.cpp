/*
 * Pins the JSON text of workspace replies and how a body is told to be a record or a failure.
 * Records go through ProtocolJSON, which leaves out absent optionals. WorkspaceReply::decode
 * returns the requested record, throws WorkspaceFailure if the body has a failure member, and
 * throws DecodingError if it is neither. Bodies written by encodeFailure are read back by decode,
 * so the two sides are also checked against each other.
 */
#include <gtest/gtest.h>

#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {
namespace {

using Code = WorkspaceFailure::Code;

// Only WorkspaceFailure is caught; a DecodingError passes through and ends the calling test as a
// failure. ADD_FAILURE does not leave the function, so a value must still be returned, and its
// detail "none thrown" equals no expected failure below.
template <typename T> WorkspaceFailure thrownFailure(std::string_view body) {
  try {
    WorkspaceReply::decode<T>(body);
  } catch (const WorkspaceFailure &failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure thrown for " << body;
  return WorkspaceFailure(Code::notFound, "none thrown");
}

TEST(WorkspaceReply, RecordsRoundTrip) {
  WorkspaceStatus status;
  status.features = std::vector<std::string>{"files", "terminal"};
  status.armed = true;
  status.armedUntil = 1'700'000'000'000;
  status.home = "/home/u";
  status.platform = "linux";
  // The id is the largest unsigned 32-bit value, and the negative x needs a signed coordinate.
  status.displays = std::vector<WorkspaceStatus::Display>{{4'294'967'295u, -1920, 0, 1920, 1080}};
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus>(ProtocolJSON::encode(status)), status);
  // armed is a plain value and is written even when false, while the unset optionals vanish from
  // the text.
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceStatus{}), R"({"armed":false})");

  // One entry of each kind, with the optional members set in different combinations. The last name
  // is U+FFFD in UTF-8 and must come through the JSON text unchanged.
  WorkspaceListing listing{
      "/home/u",
      {{"a", WorkspaceEntry::Kind::file, std::nullopt, 12, 5, true, "M", std::nullopt},
       {"d", WorkspaceEntry::Kind::dir, true, std::nullopt, 0, std::nullopt, std::nullopt,
        std::nullopt},
       {"\xEF\xBF\xBD", WorkspaceEntry::Kind::other, std::nullopt, std::nullopt, 0, std::nullopt,
        std::nullopt, true}},
      true,
      "/home/u"};
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceListing>(ProtocolJSON::encode(listing)), listing);
  // A zero mtimeMs is still written; what is left out is decided by absence, not by a zero value.
  EXPECT_EQ(ProtocolJSON::encode(listing.entries[1]),
            R"({"kind":"dir","link":true,"mtimeMs":0,"name":"d"})");

  WorkspaceFileHeader header{3, 4, "text/plain"};
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceFileHeader>(ProtocolJSON::encode(header)), header);
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceReadEnd{9}), R"({"size":9})");
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceUploadStarted{"u"}), R"({"uploadId":"u"})");
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceUploadProgress{7}), R"({"received":7})");
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceCommitted{"/d/a (1).txt"}), R"({"path":"/d/a (1).txt"})");
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceEmpty{}), "{}");
}

TEST(WorkspaceReply, DecodeReturnsTheRequestedRecord) {
  auto progress = WorkspaceReply::decode<WorkspaceUploadProgress>(R"({"received":10,"x":1})");
  EXPECT_EQ(progress.received, 10);
  // WorkspaceEmpty takes an object with unknown members and ignores them, as long as there is no
  // failure member.
  EXPECT_EQ(WorkspaceReply::decode<WorkspaceEmpty>(R"({"a":[1,2]})"), WorkspaceEmpty{});
}

TEST(WorkspaceReply, EncodeFailureWritesTheNestedStampAndLeavesOutAbsentMembers) {
  auto body = WorkspaceReply::encodeFailure(
      WorkspaceFailure(Code::conflict, std::nullopt, WorkspaceFileStamp{1700, 42}));
  auto json = Json::parse(body);
  EXPECT_EQ(json,
            Json::parse(R"({"failure":{"code":"conflict","current":{"mtimeMs":1700,"size":42}}})"));
  // The comparison above parses both texts and so would miss extra spaces; this line demands the
  // compact form.
  EXPECT_EQ(body.find(' '), std::string::npos);
  // A failure with nothing but the code failed must match the constant byte for byte,
  // {"failure":{"code":"failed"}}, which is 29 characters.
  EXPECT_EQ(WorkspaceReply::encodeFailure(WorkspaceFailure(Code::failed)),
            WorkspaceReply::fallbackFailureBody);
  EXPECT_EQ(WorkspaceReply::fallbackFailureBody.size(), 29u);
}

TEST(WorkspaceReply, DecodeThrowsTheFailureABodyCarries) {
  struct Case {
    const char *body;
    WorkspaceFailure expected;
  };
  // The mere presence of failure decides, even when its value is null or a string. If its code is
  // missing, it reads as failed with "malformed failure"; an unknown code also reads as failed but
  // keeps its detail. The failure wins over a complete record beside it, as in the case with
  // received.
  const Case cases[] = {
      {R"({"failure":{"code":"failed"}})", WorkspaceFailure(Code::failed)},
      {R"({"failure":null})", WorkspaceFailure(Code::failed, "malformed failure")},
      {R"({"failure":"denied"})", WorkspaceFailure(Code::failed, "malformed failure")},
      {R"({"failure":{"detail":"x"}})", WorkspaceFailure(Code::failed, "malformed failure")},
      {R"({"failure":{"code":"exploded","detail":"kept"}})",
       WorkspaceFailure(Code::failed, "kept")},
      {R"({"failure":{"code":"timeout","detail":"busy"},"received":3})",
       WorkspaceFailure(Code::timeout, "busy")},
      {R"({"failure":{"code":"conflict","current":{"mtimeMs":5,"size":6}}})",
       WorkspaceFailure(Code::conflict, std::nullopt, WorkspaceFileStamp{5, 6})},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(thrownFailure<WorkspaceUploadProgress>(c.body), c.expected) << c.body;
  }
  // Every code reads back as itself; only the thirteen texts are raw values.
  for (auto code : allCases<Code>()) {
    auto body = WorkspaceReply::encodeFailure(WorkspaceFailure(code, "d"));
    EXPECT_EQ(thrownFailure<WorkspaceEmpty>(body), WorkspaceFailure(code, "d"));
  }
  // Wire texts are matched with their case.
  EXPECT_FALSE(fromWire<Code>("Failed").has_value());
}

TEST(WorkspaceReply, ABodyThatIsNeitherGivesTheDecodingError) {
  EXPECT_THROW(WorkspaceReply::decode<WorkspaceEmpty>("[1]"), DecodingError);
  EXPECT_THROW(WorkspaceReply::decode<WorkspaceEmpty>(R"("text")"), DecodingError);
  EXPECT_THROW(WorkspaceReply::decode<WorkspaceEmpty>("{not json"), DecodingError);
  // This is an object, but it has neither a failure nor the received member the record needs.
  EXPECT_THROW(WorkspaceReply::decode<WorkspaceUploadProgress>("{}"), DecodingError);
}

TEST(WorkspaceReply, EntryKindsDegradeToOther) {
  // An unfamiliar kind must not make the entry unreadable, so a string without a match becomes
  // other. A number in its place is the wrong JSON type and still throws.
  auto entry = ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"x","kind":"socket","mtimeMs":0})");
  EXPECT_EQ(entry.kind, WorkspaceEntry::Kind::other);
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"x","kind":1,"mtimeMs":0})"),
               DecodingError);
  EXPECT_EQ(fromWire<WorkspaceEntry::Kind>("dir"), WorkspaceEntry::Kind::dir);
  // fromWire itself stays strict; the fallback to other belongs to decoding an entry.
  EXPECT_FALSE(fromWire<WorkspaceEntry::Kind>("socket").has_value());
}

TEST(WorkspaceReply, DisplayIdsMustFitUnsigned32Bits) {
  // Serves as the snprintf format, with the id as its one argument. With a ten-digit id the text
  // stays under 100 characters, so the buffer of 200 does not cut it.
  const char *base = R"({"armed":false,"displays":[{"id":%s,"x":0,"y":0,"width":1,"height":1}]})";
  auto with = [&](const char *id) {
    char text[200];
    std::snprintf(text, sizeof text, base, id);
    return std::string(text);
  };
  // The largest 32-bit id is kept, one more must not wrap round to 0, and -1 must not turn into
  // 4294967295.
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus>(with("4294967295")).displays->at(0).id,
            4'294'967'295u);
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceStatus>(with("4294967296")), DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceStatus>(with("-1")), DecodingError);
}

TEST(WorkspaceReply, SupportsReadsTheFeatureList) {
  // Without a feature list a status still supports the screen but not files. Once a list is
  // present it alone decides, so {"files"} takes the screen away.
  WorkspaceStatus legacy;
  EXPECT_TRUE(legacy.supports("screen"));
  EXPECT_FALSE(legacy.supports("files"));
  WorkspaceStatus files;
  files.features = std::vector<std::string>{"files"};
  EXPECT_TRUE(files.supports("files"));
  EXPECT_FALSE(files.supports("screen"));
  EXPECT_FALSE(files.supports("terminal"));
}

} // namespace
} // namespace kestro
