/*
 * Checks how messages and pages of them treat optional lists, unknown roles and long lists. Lists
 * that are unset, empty or null are compared on the wire, where unset and empty must stay
 * distinct. One bad message makes its whole page fail, whereas a large number of messages or
 * attachments does not.
 */
#include <gtest/gtest.h>

#include "protocol/records/RecordFixtures.hpp"
#include "protocol/records/TaskMessages.hpp"

namespace kestro {
namespace {

TEST(TaskMessages, OptionalListsAreAbsentOrWrittenAsTheyAre) {
  // Four values leave both optional lists unset, so neither key is written.
  Message bare{"m", Message::Role::agent, "hi", "2024-05-01T09:00:00Z"};
  EXPECT_EQ(ProtocolJSON::encode(bare),
            R"({"createdAt":"2024-05-01T09:00:00Z","id":"m","role":"agent","text":"hi"})");
  Message empty = bare;
  // A list that is set but empty is written as [], so a reader can tell it from an unset one.
  // Null, in the next check, reads as unset.
  empty.attachments = std::vector<MessageAttachment>{};
  EXPECT_EQ(toJSONValue(empty)["attachments"], Json::array());
  EXPECT_EQ(
      ProtocolJSON::decode<Message>(
          R"({"createdAt":"2024-05-01T09:00:00Z","id":"m","role":"agent","text":"hi","attachments":null})"),
      bare);

  EXPECT_EQ(ProtocolJSON::encode(MessageAttachment{"a", "image/png", 1, 640, std::nullopt}),
            R"({"artifactId":"a","contentType":"image/png","size":1,"width":640})");
  EXPECT_EQ(ProtocolJSON::encode(TaskMessages{"t", "a", {}, false, "f"}),
            R"({"agentId":"a","fetchedAt":"f","hasMore":false,"messages":[],"taskId":"t"})");
  EXPECT_EQ(fixtures::roundTrip(fixtures::samplePage()), fixtures::samplePage());
}

TEST(TaskMessages, AnUnknownRoleFailsThePage) {
  Json page = toJSONValue(fixtures::samplePage());
  // Index 1 is the second sample message. The first stays valid, yet the page is not returned
  // without the bad one.
  page["messages"][1]["role"] = "system";
  auto error = fixtures::decodeError<TaskMessages>(page);
  EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(codingPathText(error.codingPath()), "messages[1].role");
}

TEST(TaskMessages, LimitsBindProducersOnly) {
  Json page = toJSONValue(TaskMessages{"t", "a", {}, true, "f"});
  // Builds five equal attachments; repeated ids are not rejected.
  Message message{"m", Message::Role::user, "x", "2024-05-01T09:00:00Z",
                  std::vector<MessageAttachment>(5, MessageAttachment{"a", "image/png", 1})};
  // With 41 messages of five attachments each, the sizes below show that reading neither refuses
  // nor shortens the lists.
  for (int i = 0; i < 41; ++i) {
    page["messages"].push_back(toJSONValue(message));
  }
  auto decoded = ProtocolJSON::decodeValue<TaskMessages>(page);
  EXPECT_EQ(decoded.messages.size(), 41u);
  EXPECT_EQ(decoded.messages[0].attachments->size(), 5u);
}

} // namespace
} // namespace kestro
