/*
 * Pins the byte format of workspace packets, from the plaintext of one packet to a sealed stream
 * cut at odd places. The first tests fix the leading kind byte and the four-byte length word, then
 * how drain takes whole frames off the front of a growing buffer. The later ones seal packets
 * under a pair key and feed them to a Reader, which opens them under a context of channel, stamp
 * and running index, so a packet opens only at its own place in its own reply. Refusals surface as
 * SealingError, either malformed or cannotOpen.
 */
#include <gtest/gtest.h>

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {
namespace {

using Kind = WorkspacePacket::Kind;

// Big-endian, so 1'048'577 (0x100001) becomes 00 10 00 01. It is written apart from frame so that
// a test can claim a length that does not match the bytes behind it.
Bytes lengthWord(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(WorkspacePacket, PlaintextAndFrameLayout) {
  // An empty payload still leaves the kind byte, so the plaintext is one byte long, not zero.
  EXPECT_EQ(WorkspacePacket::plaintext(Kind::data, {}), Bytes{1});
  EXPECT_EQ(WorkspacePacket::plaintext(Kind::end, text("{}")), (Bytes{2, '{', '}'}));
  EXPECT_EQ(WorkspacePacket::frame(Bytes{9, 8, 7}), (Bytes{0, 0, 0, 3, 9, 8, 7}));
  EXPECT_EQ(WorkspacePacket::frame({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(WorkspacePacket::kindOf(0), Kind::header);
  EXPECT_EQ(WorkspacePacket::kindOf(2), Kind::end);
  // The kinds stop at 2. A higher byte gives an empty optional here, and the Reader reports the
  // same byte as malformed.
  EXPECT_FALSE(WorkspacePacket::kindOf(3).has_value());
  EXPECT_FALSE(WorkspacePacket::kindOf(255).has_value());
}

TEST(WorkspacePacket, DrainTakesCompleteFramesAndKeepsTheRest) {
  Bytes empty;
  EXPECT_TRUE(WorkspacePacket::drain(empty).empty());
  // Three bytes cannot hold a length word, so drain takes nothing and must leave them for the next
  // call.
  Bytes three{0, 0, 0};
  EXPECT_TRUE(WorkspacePacket::drain(three).empty());
  EXPECT_EQ(three, (Bytes{0, 0, 0}));

  auto a = WorkspacePacket::frame(text("first"));
  auto b = WorkspacePacket::frame(text("second"));
  auto c = WorkspacePacket::frame(text("third"));
  // Two whole frames of 9 and 10 bytes, then half of the third length word. drain must erase
  // exactly the first 19 bytes and hand out the bodies without their length words.
  Bytes buffer = concat({a, b, Bytes(c.begin(), c.begin() + 2)});
  EXPECT_EQ(WorkspacePacket::drain(buffer), (std::vector<Bytes>{text("first"), text("second")}));
  EXPECT_EQ(buffer, Bytes(c.begin(), c.begin() + 2));

  // A stream cut at every byte gives every frame exactly once, in order.
  Bytes stream = concat({a, b, c});
  // The stream is 28 bytes long and both ends count as cuts, so either half may be empty. At cut
  // 11 the first drain gives "first" and holds two bytes of the next length word, which the second
  // call completes.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Bytes held(stream.begin(), stream.begin() + cut);
    auto frames = WorkspacePacket::drain(held);
    held.insert(held.end(), stream.begin() + cut, stream.end());
    auto rest = WorkspacePacket::drain(held);
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, (std::vector<Bytes>{text("first"), text("second"), text("third")}));
    EXPECT_TRUE(held.empty());
  }
}

TEST(WorkspacePacket, DrainRefusesBadLengthsAndLeavesTheBufferAsItWas) {
  auto good = WorkspacePacket::frame(text("ok"));
  // The longest frame allowed is 1'048'576 bytes, so the second case is one over. In the last case
  // a good frame stands before the bad length: the whole call fails and even that good frame stays
  // in the buffer.
  const Bytes cases[] = {
      concat({lengthWord(0), good}),
      concat({lengthWord(1'048'577), Bytes(10, 0)}),
      concat({lengthWord(0xFFFFFFFF)}),
      concat({good, lengthWord(0), good}),
  };
  for (const auto &input : cases) {
    Bytes buffer = input;
    // The second attempt shows that a refusal changes nothing: the bad length is still there, so
    // the same call fails in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        WorkspacePacket::drain(buffer);
        ADD_FAILURE() << "drained";
      } catch (const SealingError &error) {
        EXPECT_EQ(error, SealingError::malformed());
      }
      EXPECT_EQ(buffer, input);
    }
  }
  // The greatest allowed length is merely incomplete, not malformed: the 4 + 100 bytes stay held
  // until more arrive.
  Bytes largest = concat({lengthWord(1'048'576), Bytes(100, 0)});
  EXPECT_TRUE(WorkspacePacket::drain(largest).empty());
  EXPECT_EQ(largest.size(), 104u);
}

// A file read as the computer sends it, read back by the phone's reader fed in small pieces.
TEST(WorkspacePacket, AFileReadRoundTripsThroughTheReader) {
  auto pairKey = PairKey::random();
  Sealer computer(pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  Sealer phone(pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  const std::string channel = "AAAAAAAAAAAAAAAAAAAAAQ";
  const std::int64_t stamp = -5;

  // 17 bytes more than one chunk forces two data packets, the second one short.
  Bytes file(WorkspacePacket::dataChunkBytes + 17);
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<std::uint8_t>(i * 31);
  }
  auto header = text(ProtocolJSON::encode(
      WorkspaceFileHeader{static_cast<std::int64_t>(file.size()), 9, "image/png"}));
  auto end = text(ProtocolJSON::encode(WorkspaceReadEnd{static_cast<std::int64_t>(file.size())}));
  std::uint64_t index = 0;
  // Each call advances the shared index that goes into the sealing context. The calls below stand
  // in a braced list, which is evaluated left to right, so header, data, data and end get 0 to 3.
  // As plain function arguments their order would be unspecified.
  auto packet = [&](Kind kind, std::span<const std::uint8_t> data) {
    return WorkspacePacket::sealFramed(
        computer, SealingContext::remoteControlPacket("agent", channel, stamp, index++), kind,
        data);
  };
  Bytes stream =
      concat({packet(Kind::header, header),
              packet(Kind::data, std::span(file).first(WorkspacePacket::dataChunkBytes)),
              packet(Kind::data, std::span(file).subspan(WorkspacePacket::dataChunkBytes)),
              packet(Kind::end, end)});
  // Each frame: length word, version, nonce, kind byte, payload, tag.
  EXPECT_EQ(stream.size(), 4 * (4 + 1 + 12 + 1 + 16) + header.size() + file.size() + end.size());

  WorkspacePacket::Reader reader(phone, "agent", channel, stamp);
  std::vector<WorkspacePacket::Packet> packets;
  // The pieces ignore frame borders, so one feed may return no packet or several; the min shortens
  // the last piece to what is left.
  for (std::size_t at = 0; at < stream.size(); at += 4099) {
    auto piece = std::span(stream).subspan(at, std::min<std::size_t>(4099, stream.size() - at));
    auto got = reader.feed(piece);
    packets.insert(packets.end(), got.begin(), got.end());
  }
  // Both must hold at the end: no bytes of a partial frame are left over, and the end packet has
  // been seen.
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_TRUE(reader.finished());
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], (WorkspacePacket::Packet{Kind::header, header}));
  Bytes joined = concat({packets[1].payload, packets[2].payload});
  EXPECT_EQ(joined, file);
  EXPECT_EQ(packets[3], (WorkspacePacket::Packet{Kind::end, end}));
}

TEST(WorkspacePacket, TheReaderRefusesPacketsOutOfIndexOrderOrOfAnotherRequest) {
  auto pairKey = PairKey::random();
  Sealer sealer(pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  const std::string channel = "AAAAAAAAAAAAAAAAAAAAAQ";
  // Index and kind are free here, so a packet can be properly sealed and still stand in the wrong
  // place.
  auto sealedAt = [&](std::string_view forChannel, std::int64_t stamp, std::uint64_t index,
                      std::uint8_t kind) {
    return WorkspacePacket::frame(sealer.sealRaw(
        Bytes{kind}, SealingContext::remoteControlPacket("agent", forChannel, stamp, index)));
  };
  struct Case {
    const char *what;
    Bytes stream;
    SealingError expected;
  };
  // Stamp, channel and index are part of the context, so a packet made for another one cannot be
  // opened. The replayed packet fails because the reader has moved on to index 1. A packet that
  // opens but has an unknown kind or breaks the order header, data, end is malformed.
  const Case cases[] = {
      {"index 1 first", sealedAt(channel, 7, 1, 0), SealingError::cannotOpen()},
      {"another stamp", sealedAt(channel, 8, 0, 0), SealingError::cannotOpen()},
      {"another channel", sealedAt("AAAAAAAAAAAAAAAAAAAAAg", 7, 0, 0), SealingError::cannotOpen()},
      {"replayed packet", concat({sealedAt(channel, 7, 0, 0), sealedAt(channel, 7, 0, 1)}),
       SealingError::cannotOpen()},
      {"unknown kind", sealedAt(channel, 7, 0, 3), SealingError::malformed()},
      {"zero length", lengthWord(0), SealingError::malformed()},
      {"data before the header", sealedAt(channel, 7, 0, 1), SealingError::malformed()},
      {"a second header", concat({sealedAt(channel, 7, 0, 0), sealedAt(channel, 7, 1, 0)}),
       SealingError::malformed()},
      {"a packet after the end",
       concat({sealedAt(channel, 7, 0, 0), sealedAt(channel, 7, 1, 2), sealedAt(channel, 7, 2, 1)}),
       SealingError::malformed()},
  };
  for (const auto &c : cases) {
    WorkspacePacket::Reader reader(sealer, "agent", channel, 7);
    try {
      reader.feed(c.stream);
      ADD_FAILURE() << c.what;
    } catch (const SealingError &error) {
      EXPECT_EQ(error, c.expected) << c.what;
    }
    // A reader that has refused once stays unusable: even an empty feed throws afterwards.
    EXPECT_THROW(reader.feed({}), SealingError) << c.what;
  }
}

} // namespace
} // namespace kestro
