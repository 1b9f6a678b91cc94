/*
 * Checks how workspace requests and replies are wrapped for transport. A request body gains the
 * reserved members p, t and optionally c, is written as compact JSON and then sealed into a body
 * with a single member. The receiver opens that body under the same context and decodes the text.
 * A reply is sealed under a context made of the agent, the channel and the timestamp of its
 * request, so it opens for that request alone. The tests also cover the form of channel tokens and
 * the error that each kind of bad body gives.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace kestro {
namespace {

// Returns the SealingError thrown by the action. The fallback badKey is not expected by any test
// here, so a missing exception fails the comparison as well.
SealingError sealingErrorOf(auto &&action) {
  try {
    action();
  } catch (const SealingError &error) {
    return error;
  }
  ADD_FAILURE() << "no SealingError";
  return SealingError::badKey();
}

TEST(WorkspaceEnvelope, NewChannelsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  std::set<char> lastCharacters;
  for (int i = 0; i < 200; ++i) {
    auto channel = WorkspaceEnvelope::newChannel();
    // This stops the test on a wrong length, since back() below needs a non-empty string.
    ASSERT_EQ(channel.size(), 22u);
    EXPECT_EQ(channel.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_"),
              std::string::npos)
        << channel;
    EXPECT_TRUE(WorkspaceEnvelope::isValidChannel(channel)) << channel;
    lastCharacters.insert(channel.back());
    seen.insert(channel);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (char c : lastCharacters) {
    // 22 characters carry 132 bits but a channel has 128, so the last four bits must be zero. That
    // leaves the values 0, 16, 32 and 48 for the last character: A, Q, g and w.
    EXPECT_NE(std::string_view("AQgw").find(c), std::string_view::npos) << c;
  }
}

TEST(WorkspaceEnvelope, IsValidChannelTable) {
  const std::string base(21, 'A');
  struct Case {
    std::string text;
    bool valid;
  };
  // The rows vary the length, the last character and the alphabet. B has value 1, which sets a
  // spare bit, so it is refused at the end although it belongs to the alphabet. The standard
  // base64 signs + and /, padding, spaces and non-ASCII bytes are refused. The final row passes
  // its length explicitly, because otherwise the string would end at the zero byte.
  const Case cases[] = {
      {"", false},
      {base, false},
      {base + "AA", false},
      {base + "A", true},
      {base + "Q", true},
      {base + "g", true},
      {base + "w", true},
      {base + "B", false},
      {base + "-", false},
      {base + "_", false},
      {std::string(21, '_') + "A", true},
      {std::string(21, '-') + "w", true},
      {"AAAA+AAAAAAAAAAAAAAAAA", false},
      {"AAAA/AAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAA=A", false},
      {"AAAAAAAAAA AAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAA\xC3\xA9"
       "A",
       false}, // 22 bytes with a non-ASCII character
      {"\xC3\xA9", false},
      {std::string("AAAAAAAAAA\0AAAAAAAAAAA", 22), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(WorkspaceEnvelope::isValidChannel(c.text), c.valid) << c.text;
  }
}

TEST(WorkspaceEnvelope, PlaintextIsCompactSortedJSONWithTheReservedMembers) {
  WorkspaceRequest::Rename rename{"a", "b"};
  // The reserved members are sorted in among those of the body, so p and t land between from and
  // to.
  EXPECT_EQ(WorkspaceEnvelope::plaintext(rename, "/fs/rename", 5),
            R"({"from":"a","p":"/fs/rename","t":5,"to":"b"})");
  const std::string channel(21, 'A');
  EXPECT_EQ(WorkspaceEnvelope::plaintext(rename, "/fs/rename", 5, channel + "Q"),
            R"({"c":"AAAAAAAAAAAAAAAAAAAAAQ","from":"a","p":"/fs/rename","t":5,"to":"b"})");
  // The smallest 64-bit value is written as a subtraction because its positive counterpart does
  // not fit the type of the literal.
  EXPECT_EQ(
      WorkspaceEnvelope::plaintext(WorkspaceEmpty{}, "/status", -9'223'372'036'854'775'807 - 1),
      R"({"p":"/status","t":-9223372036854775808})");
  // The service reads the plaintext as the body record too.
  auto text = WorkspaceEnvelope::plaintext(WorkspaceRequest::List{"/home/u", true}, "/fs/list", 1);
  // The request decoder has to ignore p and t, as both are still in the text.
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::List>(text),
            (WorkspaceRequest::List{"/home/u", true}));
}

TEST(WorkspaceEnvelope, PlaintextRefusesNonObjectsAndReservedKeys) {
  EXPECT_EQ(sealingErrorOf([] { WorkspaceEnvelope::plaintextOf("text", "/x", 1, std::nullopt); }),
            SealingError::malformed());
  EXPECT_EQ(
      sealingErrorOf([] { WorkspaceEnvelope::plaintextOf(Json::array(), "/x", 1, std::nullopt); }),
      SealingError::malformed());
  for (const char *key : {"p", "t", "c"}) {
    // The value does not matter; the name alone clashes with a member that plaintextOf adds. The
    // key c is refused even though no channel is passed.
    Json body = {{"path", "/a"}, {key, 1}};
    EXPECT_EQ(sealingErrorOf([&] { WorkspaceEnvelope::plaintextOf(body, "/x", 1, std::nullopt); }),
              SealingError::mismatch("request body uses reserved key p/t/c"));
  }
}

// A request sealed on the phone opens on the computer, and the channel-bound reply opens on the
// phone only under the context of that request.
TEST(WorkspaceEnvelope, SealedRequestAndReplyRoundTrip) {
  auto pairKey = PairKey::random();
  // Two separate sealers built from the same pair key and purpose stand for the two devices; they
  // share no other state.
  Sealer phone(pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  Sealer computer(pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  auto channel = WorkspaceEnvelope::newChannel();
  auto plaintext =
      WorkspaceEnvelope::plaintext(WorkspaceRequest::Target{"/a"}, "/fs/mkdir", 1700, channel);
  auto body = WorkspaceEnvelope::sealBody(phone, SealingContext::remoteControl("agent"), plaintext);
  EXPECT_EQ(Json::parse(body).size(), 1u);
  EXPECT_EQ(WorkspaceEnvelope::openBody(computer, SealingContext::remoteControl("agent"), body),
            plaintext);
  // The key is right and just the agent in the context differs, which is enough to stop the body
  // from opening.
  EXPECT_EQ(sealingErrorOf([&] {
              WorkspaceEnvelope::openBody(computer, SealingContext::remoteControl("other"), body);
            }),
            SealingError::cannotOpen());

  // The timestamp must equal the one passed to plaintext above, because it ties the reply to that
  // request.
  auto replyContext = SealingContext::remoteControlResponse("agent", channel, 1700);
  auto reply = WorkspaceEnvelope::sealBody(
      computer, replyContext,
      WorkspaceReply::encodeFailure(WorkspaceFailure(WorkspaceFailure::Code::locked)));
  try {
    // Opening succeeds here; it is decode that finds the failure in the text and throws it as a
    // WorkspaceFailure.
    WorkspaceReply::decode<WorkspaceEmpty>(WorkspaceEnvelope::openBody(phone, replyContext, reply));
    ADD_FAILURE() << "no failure";
  } catch (const WorkspaceFailure &failure) {
    EXPECT_EQ(failure.code, WorkspaceFailure::Code::locked);
  }
  // A difference of one in the timestamp, 1701 instead of 1700, makes a different context.
  auto otherStamp = SealingContext::remoteControlResponse("agent", channel, 1701);
  EXPECT_EQ(sealingErrorOf([&] { WorkspaceEnvelope::openBody(phone, otherStamp, reply); }),
            SealingError::cannotOpen());
}

TEST(WorkspaceEnvelope, OpenBodyRefusesBodiesWithoutASealedText) {
  Sealer sealer(PairKey::random(), PairKey::Purpose::remoteControl, Sealer::randomNonce);
  // Covers empty and truncated JSON, a body that is not an object, a missing member, and members
  // that are not strings. All are malformed, so callers need not tell parse errors from wrong
  // types.
  for (const char *body :
       {"", "[]", "{}", R"({"sealed":5})", R"({"sealed":null})", "{\"sealed\":"}) {
    EXPECT_EQ(sealingErrorOf([&] { WorkspaceEnvelope::openBody(sealer, "rc:a", body); }),
              SealingError::malformed())
        << body;
  }
  // A single base64url character carries 6 bits and cannot make a byte. The text is therefore
  // refused as malformed and not as cannotOpen.
  EXPECT_EQ(
      sealingErrorOf([&] { WorkspaceEnvelope::openBody(sealer, "rc:a", R"({"sealed":"A"})"); }),
      SealingError::malformed());
}

} // namespace
} // namespace kestro
