/*
 * Checks that a permission notice is lenient about its texts but strict about its screenshot.
 * Empty strings and free-form times decode unchanged, and a null screenshot counts as none. A
 * screenshot that is present must be a valid artifact, otherwise the whole notice fails.
 */
#include <gtest/gtest.h>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"

namespace kestro {
namespace {

TEST(SystemPermissionNotice, EmptyTextsAndNullScreenshotAreAccepted) {
  // Null reads like an absent key, so the result equals a default-constructed notice, and encoding
  // it again drops the key.
  auto notice = ProtocolJSON::decode<SystemPermissionNotice>(
      R"({"id":"","detectedAt":"","dialogText":"","screenshot":null})");
  EXPECT_EQ(notice, SystemPermissionNotice{});
  EXPECT_EQ(ProtocolJSON::encode(notice), R"({"detectedAt":"","dialogText":"","id":""})");
  // The time is kept as text and not parsed, so a value that is no timestamp is accepted.
  EXPECT_EQ(ProtocolJSON::decode<SystemPermissionNotice>(
                R"({"id":"n","detectedAt":"last Tuesday","dialogText":"d"})")
                .detectedAt,
            "last Tuesday");
  EXPECT_EQ(fixtures::roundTrip(fixtures::sampleNotice()), fixtures::sampleNotice());
}

TEST(SystemPermissionNotice, ABadScreenshotFailsTheNotice) {
  Json valid = toJSONValue(fixtures::sampleNotice());
  Json badKind = valid;
  // The bad value sits in the nested artifact, and its path is prefixed with screenshot.
  badKind["screenshot"]["kind"] = "photo";
  EXPECT_EQ(codingPathText(fixtures::decodeError<SystemPermissionNotice>(badKind).codingPath()),
            "screenshot.kind");
  Json noCreatedAt = valid;
  noCreatedAt["screenshot"].erase("createdAt");
  EXPECT_EQ(fixtures::decodeError<SystemPermissionNotice>(noCreatedAt).kind(),
            DecodingError::Kind::keyNotFound);
}

TEST(SystemPermissionNotice, ScreenshotPresenceMatters) {
  auto with = fixtures::sampleNotice();
  auto without = with;
  without.screenshot.reset();
  EXPECT_NE(with, without);
  // Unequal values may legally share a hash. This check pins that presence changes the hash for
  // these two notices, so a new hash function that collides on them would fail here.
  EXPECT_NE(std::hash<SystemPermissionNotice>{}(with),
            std::hash<SystemPermissionNotice>{}(without));
}

} // namespace
} // namespace kestro
