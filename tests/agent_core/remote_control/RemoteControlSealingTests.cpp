#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Case = RemoteControlSealing::Rejection::Case;

const std::string agentId = "agent-1";

std::string channelOf(char fill) { return std::string(21, fill) + "A"; }

// A sealing keyed like a paired computer, the phone's sealer for the same key, and a virtual
// clock both read.
struct SealingRig {
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  PairKey key = PairKey::random();
  RemoteControlSealing sealing{clock};
  Sealer phone{key, PairKey::Purpose::remoteControl, Sealer::randomNonce};

  // Keying refuses every stamp up to its own millisecond; the tests start well after it.
  SealingRig() {
    sealing.update(agentId, key);
    clock->advance(std::chrono::minutes(5));
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock->wallNow().time_since_epoch())
        .count();
  }
  // The body of a request sealed as the phone seals it.
  std::string request(const std::string &path, std::int64_t stamp,
                      std::optional<std::string> channel = std::nullopt,
                      Json fields = Json::object()) const {
    const auto plaintext = WorkspaceEnvelope::plaintextOf(std::move(fields), path, stamp, channel);
    return sealedPlaintext(plaintext);
  }
  std::string sealedPlaintext(const std::string &plaintext) const {
    return WorkspaceEnvelope::sealBody(phone, SealingContext::remoteControl(agentId), plaintext);
  }
  // The rejection of opening `body` at `path`, or none when it is admitted.
  std::optional<Case> refusal(const std::string &body, const std::string &path) {
    try {
      sealing.openRequest(body, path);
      return std::nullopt;
    } catch (const RemoteControlSealing::Rejection &rejection) {
      return rejection.which;
    }
  }
};

TEST(RemoteControlSealing, StampsWithinTwoMinutesOfTheClockAreAccepted) {
  SealingRig rig;
  const auto now = rig.now();
  EXPECT_EQ(rig.refusal(rig.request("/status", now - 120'001), "/status"), Case::stale);
  EXPECT_EQ(rig.refusal(rig.request("/status", now + 120'001), "/status"), Case::stale);
  EXPECT_EQ(rig.refusal(rig.request("/status", now - 120'000), "/status"), std::nullopt);
  EXPECT_EQ(rig.refusal(rig.request("/status", now + 120'000), "/status"), std::nullopt);
}

TEST(RemoteControlSealing, RequestsWithoutChannelComeInStrictlyIncreasingOrder) {
  SealingRig rig;
  const auto now = rig.now();
  EXPECT_EQ(rig.refusal(rig.request("/status", now), "/status"), std::nullopt);
  EXPECT_EQ(rig.refusal(rig.request("/status", now), "/status"), Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/status", now - 5), "/status"), Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/status", now + 1), "/status"), std::nullopt);
  // Channels keep their own memory: one stamp may serve two channels, once each.
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", now, channelOf('B')), "/fs/list"), std::nullopt);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", now, channelOf('C')), "/fs/list"), std::nullopt);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", now, channelOf('C')), "/fs/list"), Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", now - 1, channelOf('C')), "/fs/list"),
            std::nullopt);
}

// A distinct channel id for each n below 64 × 64.
std::string numberedChannel(int n) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return std::string(19, 'A') + digits[(n / 64) % 64] + digits[n % 64] + "A";
}

TEST(RemoteControlSealing, AFullChannelTableForgetsItsOldestChannelAndStillRefusesItsReplays) {
  SealingRig rig;
  const auto start = rig.now();
  std::vector<std::string> first;
  for (int n = 0; n < 64; ++n) {
    first.push_back(rig.request("/fs/list", start + n, numberedChannel(n)));
    ASSERT_EQ(rig.refusal(first.back(), "/fs/list"), std::nullopt) << n;
  }
  // A 65th channel pushes out channel 0, the one used least recently.
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", start + 100, numberedChannel(64)), "/fs/list"),
            std::nullopt);
  EXPECT_EQ(rig.sealing.rememberedChannels(), 64u);
  // Its request, and any of its stamps up to the forgotten one, are refused; a newer one is a
  // new channel again.
  EXPECT_EQ(rig.refusal(first[0], "/fs/list"), Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", start - 1, numberedChannel(0)), "/fs/list"),
            Case::replayed);
  // A newcomer at or below what the next forgetting would remember is refused without
  // pushing anybody out.
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", start + 1, numberedChannel(65)), "/fs/list"),
            Case::replayed);
  EXPECT_EQ(rig.sealing.rememberedChannels(), 64u);
  EXPECT_EQ(rig.refusal(first[1], "/fs/list"), Case::replayed);
  // Known channels are served while the table is full.
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", start + 101, numberedChannel(5)), "/fs/list"),
            std::nullopt);
}

// A phone that opens a channel for every call, one call a second for ten minutes: never busy,
// the table stays at its bound, and every call replayed at the end is refused.
TEST(RemoteControlSealing, AChannelPerCallForTenMinutesIsNeverRefusedAndNeverReplayable) {
  SealingRig rig;
  std::vector<std::string> sent;
  std::size_t refused = 0;
  for (int n = 0; n < 600; ++n) {
    sent.push_back(rig.request("/fs/list", rig.now(), numberedChannel(n)));
    if (rig.refusal(sent.back(), "/fs/list")) {
      ++refused;
    }
    EXPECT_LE(rig.sealing.rememberedChannels(), RemoteControlSealing::maxChannels);
    rig.clock->advance(1s);
  }
  EXPECT_EQ(refused, 0u);
  std::size_t replayed = 0;
  for (const auto &body : sent) {
    // Those older than two minutes are stale as well; the rest are refused by memory alone.
    if (rig.refusal(body, "/fs/list")) {
      ++replayed;
    }
  }
  EXPECT_EQ(replayed, sent.size());
  for (std::size_t n = sent.size() - 100; n < sent.size(); ++n) {
    EXPECT_EQ(rig.refusal(sent[n], "/fs/list"), Case::replayed) << n;
  }
}

TEST(RemoteControlSealing, ChannelRemembersAtMost4096LiveStamps) {
  SealingRig rig;
  const auto now = rig.now();
  const std::string channel = channelOf('D');
  for (std::int64_t n = 0; n < 4096; ++n) {
    ASSERT_EQ(rig.refusal(rig.request("/fs/list", now - 100'000 + n, channel), "/fs/list"),
              std::nullopt);
  }
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", now + 1, channel), "/fs/list"), Case::busy);
  // Once the oldest stamps leave the window the channel takes new ones again.
  rig.clock->advance(21s);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", rig.now(), channel), "/fs/list"), std::nullopt);
}

TEST(RemoteControlSealing, ReKeyingForgetsEverythingBeforeIt) {
  SealingRig rig;
  const auto generation = rig.sealing.generation();
  rig.sealing.update(agentId, rig.key);
  EXPECT_EQ(rig.sealing.generation(), generation) << "the same key again changes nothing";

  const auto body = rig.request("/fs/list", rig.now(), channelOf('E'));
  auto unsealed = rig.sealing.unseal(body, "/fs/list");
  rig.clock->advance(5ms);
  rig.key = PairKey::random();
  rig.sealing.update(agentId, rig.key);
  rig.phone = Sealer(rig.key, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  EXPECT_EQ(rig.sealing.generation(), generation + 1);
  try {
    rig.sealing.admit(unsealed);
    ADD_FAILURE() << "a request opened before the re-keying was admitted";
  } catch (const RemoteControlSealing::Rejection &rejection) {
    EXPECT_EQ(rejection.which, Case::cannotOpen);
  }
  // Stamps before the millisecond of the re-keying are refused, on channels and off them.
  const auto rekeyedAt = rig.now();
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", rekeyedAt - 1, channelOf('F')), "/fs/list"),
            Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/status", rekeyedAt - 1), "/status"), Case::replayed);
  EXPECT_EQ(rig.refusal(rig.request("/fs/list", rekeyedAt, channelOf('F')), "/fs/list"),
            std::nullopt);
  EXPECT_EQ(rig.refusal(rig.request("/status", rekeyedAt), "/status"), std::nullopt);

  // Unpairing drops the key; dropping it again changes nothing.
  rig.sealing.update(std::nullopt, std::nullopt);
  const auto unkeyed = rig.sealing.generation();
  EXPECT_FALSE(rig.sealing.isAvailable());
  rig.sealing.update(std::nullopt, std::nullopt);
  EXPECT_EQ(rig.sealing.generation(), unkeyed);
  EXPECT_EQ(rig.refusal(rig.request("/status", rig.now() + 10), "/status"), Case::noKey);
}

TEST(RemoteControlSealing, MalformedEnvelopesAndPlaintexts) {
  SealingRig rig;
  const auto now = rig.now();
  const auto stamp = std::to_string(now);
  struct Row {
    std::string plaintext;
    Case expected;
  };
  const Row rows[] = {
      // "t" must be a whole number that fits in 64 bits.
      {R"({"p":"/status","t":1.5})", Case::malformed},
      {R"({"p":"/status","t":1e300})", Case::malformed},
      {R"({"p":"/status","t":-1e300})", Case::malformed},
      {R"({"p":"/status","t":"1"})", Case::malformed},
      {R"({"p":"/status"})", Case::malformed},
      {R"({"p":"/other"})", Case::malformed}, // "t" is checked before the path
      {R"({"t":)" + stamp + "}", Case::malformed},
      {R"([1])", Case::malformed},
      {R"({"p":"/fs/read","t":)" + stamp + "}", Case::wrongPath},
      {R"({"p":"/status","t":)" + stamp + R"(,"c":7})", Case::badChannel},
      {R"({"p":"/status","t":)" + stamp + R"(,"c":"short"})", Case::badChannel},
      {R"({"p":"/status","t":)" + stamp + R"(,"c":"AAAAAAAAAAAAAAAAAAAAA*"})", Case::badChannel},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(rig.refusal(rig.sealedPlaintext(row.plaintext), "/status"), row.expected)
        << row.plaintext;
  }
  // A whole-valued double is a stamp.
  EXPECT_EQ(rig.refusal(rig.sealedPlaintext(R"({"p":"/status","t":)" + stamp + ".0}"), "/status"),
            std::nullopt);

  EXPECT_EQ(rig.refusal("[1,2]", "/status"), Case::malformed);
  EXPECT_EQ(rig.refusal(R"({"other":1})", "/status"), Case::malformed);
  EXPECT_EQ(rig.refusal(R"({"sealed":"***"})", "/status"), Case::cannotOpen);
  Sealer stranger(rig.key, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  const auto foreign = WorkspaceEnvelope::sealBody(
      stranger, SealingContext::remoteControl("agent-2"),
      WorkspaceEnvelope::plaintextOf(Json::object(), "/status", now + 1, std::nullopt));
  EXPECT_EQ(rig.refusal(foreign, "/status"), Case::cannotOpen);

  RemoteControlSealing unkeyed(rig.clock);
  EXPECT_THROW(unkeyed.unseal("[1]", "/status"), RemoteControlSealing::Rejection);
  try {
    unkeyed.unseal(R"({"sealed":"AAAA"})", "/status");
  } catch (const RemoteControlSealing::Rejection &rejection) {
    EXPECT_EQ(rejection.which, Case::noKey);
  }
}

TEST(RemoteControlSealing, EachReplyOpensOnlyUnderItsOwnContext) {
  SealingRig rig;
  const auto now = rig.now();
  const auto channel = channelOf('G');
  auto withChannel = rig.sealing.openRequest(rig.request("/fs/list", now, channel), "/fs/list");
  auto without = rig.sealing.openRequest(rig.request("/status", now), "/status");
  const auto base = SealingContext::remoteControl(agentId);
  const auto response = SealingContext::remoteControlResponse(agentId, channel, now);

  auto opens = [&](const std::string &reply, const std::string &aad) {
    try {
      WorkspaceEnvelope::openBody(rig.phone, aad, reply);
      return true;
    } catch (...) {
      return false;
    }
  };
  const auto channelReply = rig.sealing.sealJSON("{}", &withChannel);
  EXPECT_TRUE(opens(channelReply, response));
  EXPECT_FALSE(opens(channelReply, base));
  EXPECT_FALSE(
      opens(channelReply, SealingContext::remoteControlResponse(agentId, channel, now + 1)));
  for (const auto &reply :
       {rig.sealing.sealJSON("{}", &without), rig.sealing.sealJSON("{}", nullptr)}) {
    EXPECT_TRUE(opens(reply, base));
    EXPECT_FALSE(opens(reply, response));
  }

  // Packets: under the packet context of the channel, stamp and index; the base context
  // without a channel.
  EXPECT_EQ(rig.sealing.packetAAD(without, 0), std::nullopt);
  const auto aad = rig.sealing.packetAAD(withChannel, 3);
  ASSERT_TRUE(aad);
  EXPECT_EQ(*aad, SealingContext::remoteControlPacket(agentId, channel, now, 3));
  const Bytes data{2, 'x'};
  Bytes framed = rig.sealing.sealPacket(data, aad);
  auto blobs = WorkspacePacket::drain(framed);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(rig.phone.openRaw(blobs[0], *aad), data);
  Bytes plain = rig.sealing.sealPacket(data, std::nullopt);
  EXPECT_EQ(rig.phone.openRaw(WorkspacePacket::drain(plain).at(0), base), data);
}

TEST(RemoteControlSealing, TerminalCiphersNeedAKeyAndWellFormedTokens) {
  SealingRig rig;
  const auto session = WorkspaceEnvelope::newChannel();
  const auto nonce = WorkspaceEnvelope::newChannel();
  auto grant = rig.sealing.terminalCipher(session, nonce);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->generation, rig.sealing.generation());
  EXPECT_EQ(grant->cipher.role(), TerminalCipher::Role::computer);
  EXPECT_FALSE(rig.sealing.terminalCipher(session, "bad nonce"));
  RemoteControlSealing unkeyed(rig.clock);
  EXPECT_FALSE(unkeyed.terminalCipher(session, nonce));
}

} // namespace
} // namespace kestro
