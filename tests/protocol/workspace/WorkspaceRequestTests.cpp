/*
 * Pins the JSON bodies of workspace requests in both directions. One template sends values out and
 * back and compares them and their hashes. The other tests fix exact texts, the tolerance for
 * absent, null and unknown members, and which DecodingError kind a body of the wrong shape gives.
 * Compile-time checks tie the longest accepted base64 texts to the byte limits.
 */
#include <gtest/gtest.h>

#include "protocol/workspace/WorkspacePath.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace kestro {
namespace {

using R = WorkspaceRequest;

// The search for "null" covers the whole text, string values included, so sample values must not
// contain that word. The hash check needs a std::hash specialisation that agrees with equality.
template <typename T> void expectRoundTrip(const T &value) {
  std::string text = ProtocolJSON::encode(value);
  EXPECT_EQ(ProtocolJSON::decode<T>(text), value) << text;
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_EQ(std::hash<T>{}(ProtocolJSON::decode<T>(text)), std::hash<T>{}(value));
}

TEST(WorkspaceRequest, EveryBodyRoundTripsAndNeverWritesNull) {
  expectRoundTrip(R::List{"/home/u", std::nullopt});
  expectRoundTrip(R::List{"", true});
  expectRoundTrip(R::Target{"/home/u/a b.txt"});
  expectRoundTrip(R::Write{"/a", "aGk=", std::nullopt});
  // Empty content is kept, unlike an absent optional. INT64_MAX has no exact double, so a path
  // through floating point would round it and break the equality.
  expectRoundTrip(R::Write{"/a", "", WorkspaceFileStamp{-1, INT64_MAX}});
  expectRoundTrip(R::Rename{"/a", "/b"});
  // One more than the largest signed 32-bit value, so the size has to be carried in a wider type.
  expectRoundTrip(R::UploadBegin{"/d", "n.bin", 2'147'483'648});
  expectRoundTrip(R::UploadChunk{"u-1", 4096, "AAAA"});
  expectRoundTrip(R::UploadCommit{"u-1"});
  expectRoundTrip(R::Arm{true});
  expectRoundTrip(R::TermCreate{"/home/u", 80, 24});
  expectRoundTrip(R::TermClose{"AAAAAAAAAAAAAAAAAAAAAA"});
}

TEST(WorkspaceRequest, WritesTheWireTexts) {
  // Members come out sorted by name and without spaces, not in the order of the initialiser, which
  // lets the texts be compared as plain strings.
  EXPECT_EQ(ProtocolJSON::encode(R::Write{"/a", "eA==", std::nullopt}),
            R"({"content":"eA==","path":"/a"})");
  EXPECT_EQ(ProtocolJSON::encode(R::Write{"/a", "eA==", WorkspaceFileStamp{7, 1}}),
            R"({"content":"eA==","expect":{"mtimeMs":7,"size":1},"path":"/a"})");
  EXPECT_EQ(ProtocolJSON::encode(R::List{"", std::nullopt}), R"({"path":""})");
}

TEST(WorkspaceRequest, OptionalMembersMayBeAbsentOrNullAndUnknownOnesAreIgnored) {
  EXPECT_EQ(ProtocolJSON::decode<R::List>(R"({"path":"x"})"), (R::List{"x", std::nullopt}));
  // For an optional member null means the same as absent. For a required one it is refused, as the
  // valueNotFound case below shows.
  EXPECT_EQ(ProtocolJSON::decode<R::List>(R"({"path":"x","hidden":null})"),
            (R::List{"x", std::nullopt}));
  EXPECT_EQ(ProtocolJSON::decode<R::Arm>(R"({"on":false,"p":"/arm","t":5})"), R::Arm{false});
  EXPECT_EQ(ProtocolJSON::decode<R::TermCreate>(R"({"cwd":"/","cols":80,"rows":24,"x":[1]})"),
            (R::TermCreate{"/", 80, 24}));
}

// Bodies that must not decode: a missing member, a member of the wrong JSON type, a number
// that is not a whole value in range, and a body that is not an object.
TEST(WorkspaceRequest, RefusesBodiesOfTheWrongShape) {
  struct Case {
    const char *text;
    DecodingError::Kind kind;
  };
  // The decode step is passed in because each group of cases targets another record type; the kind
  // is compared as well as the throw itself.
  auto expectRefused = [](auto decode, const Case &c) {
    try {
      decode(c.text);
      ADD_FAILURE() << "decoded: " << c.text;
    } catch (const DecodingError &error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.message();
    }
  };
  using K = DecodingError::Kind;
  // An optional member is not forgiven a wrong type: "yes" for hidden is a mismatch, not an
  // absence.
  for (const Case &c :
       {Case{R"({"hidden":true})", K::keyNotFound}, Case{R"({"path":null})", K::valueNotFound},
        Case{R"({"path":3})", K::typeMismatch},
        Case{R"({"path":"x","hidden":"yes"})", K::typeMismatch},
        Case{R"(["path"])", K::typeMismatch}}) {
    expectRefused([](const char *t) { ProtocolJSON::decode<R::List>(t); }, c);
  }
  // A quoted number has the wrong type, while a real number that is fractional or too large is
  // corrupt data. 9223372036854775808 is 2^63, one above INT64_MAX.
  for (const Case &c :
       {Case{R"({"uploadId":"u","offset":"0","bytes":""})", K::typeMismatch},
        Case{R"({"uploadId":"u","offset":1.5,"bytes":""})", K::dataCorrupted},
        Case{R"({"uploadId":"u","offset":9223372036854775808,"bytes":""})", K::dataCorrupted},
        Case{R"({"uploadId":"u","offset":1e300,"bytes":""})", K::dataCorrupted},
        Case{R"({"uploadId":"u","bytes":""})", K::keyNotFound}}) {
    expectRefused([](const char *t) { ProtocolJSON::decode<R::UploadChunk>(t); }, c);
  }
  expectRefused([](const char *t) { ProtocolJSON::decode<R::TermCreate>(t); },
                Case{R"({"cwd":"/","cols":80})", K::keyNotFound});
  // expect may be left out, but once present it must be complete; the missing size fails the whole
  // body.
  expectRefused([](const char *t) { ProtocolJSON::decode<R::Write>(t); },
                Case{R"({"path":"/a","content":"","expect":{"mtimeMs":1}})", K::keyNotFound});
  expectRefused([](const char *t) { ProtocolJSON::decode<R::Arm>(t); },
                Case{R"({"on":1})", K::typeMismatch});
}

// The longest base64 texts the service lets through before decoding.
static_assert(WorkspaceLimits::base64Length(WorkspaceLimits::maxEditableBytes) == 1'333'336);
// Base64 spends four characters on each started group of three bytes. 5'592'408 / 4 is 1'398'102
// groups, which fits a limit of 4'194'304 to 4'194'306 bytes.
static_assert(WorkspaceLimits::base64Length(WorkspaceLimits::maxUploadChunkBytes) == 5'592'408);

TEST(WorkspaceRequest, AWholeValuedNumberReadsAsAnInteger) {
  // 5.0 is whole and therefore accepted, while 1.5 is refused above. The sign is not judged at
  // this stage, so -1 decodes too.
  EXPECT_EQ(ProtocolJSON::decode<R::UploadBegin>(R"({"dir":"/","name":"a","size":5.0})").size, 5);
  EXPECT_EQ(ProtocolJSON::decode<R::UploadBegin>(R"({"dir":"/","name":"a","size":-1})").size, -1);
}

} // namespace
} // namespace kestro
