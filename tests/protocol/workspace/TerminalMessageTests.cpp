/*
 * Checks the unsealed form of terminal messages. A frame is one kind byte, an 8-byte sequence
 * number with the highest byte first, and a payload whose form depends on the kind.
 * TerminalFrame::parse splits off the header and leaves the payload unjudged;
 * TerminalMessage::decode then applies the rules of the kind. The remaining tests cover the
 * direction of each message and the equality of wire errors.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "protocol/workspace/TerminalMessage.hpp"

namespace kestro {
namespace {

using M = TerminalMessage;

// Turns spaced hex text into bytes, moving three characters at a time: two digits and a separator.
// The separator after the last pair may be left out, because the loop just needs both digits to be
// there.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the TerminalWireError thrown by the action. The fallback notReady is not expected
// anywhere in these tests, so a missing exception also fails the comparison.
TerminalWireError errorOf(auto &&action) {
  try {
    action();
  } catch (const TerminalWireError &error) {
    return error;
  }
  ADD_FAILURE() << "no TerminalWireError";
  return TerminalWireError::notReady();
}

TEST(TerminalFrame, PlaintextLayout) {
  // Columns and rows are 16-bit values, highest byte first: 80 is 00 50 and 24 is 00 18.
  EXPECT_EQ(TerminalFrame::plaintext(M::resize(80, 24), 1),
            hex("03 00 00 00 00 00 00 00 01 00 50 00 18 "));
  // All eight bytes of the number differ, so any change in their order would show. The exit code
  // is a signed 32-bit value, and -1 is four FF bytes.
  EXPECT_EQ(TerminalFrame::plaintext(M::exit(-1), 0x0102030405060708),
            hex("04 01 02 03 04 05 06 07 08 FF FF FF FF "));
  EXPECT_EQ(TerminalFrame::plaintext(M::lock(true), 0), hex("05 00 00 00 00 00 00 00 00 01 "));
  EXPECT_EQ(TerminalFrame::plaintext(M::replayEnd(), 0).size(), 9u);
}

TEST(TerminalFrame, EveryMessageRoundTripsThroughItsFrame) {
  std::array<std::uint8_t, 16> nonce{};
  nonce.fill(0xA5);
  const M messages[] = {M::hello(nonce),      M::output({}),       M::output({0, 0xFF, 10}),
                        M::input({'l', 's'}), M::resize(65535, 1), M::exit(INT32_MIN),
                        M::exit(INT32_MAX),   M::lock(false),      M::lock(true),
                        M::replayEnd()};
  std::unordered_set<M> distinct;
  for (const auto &message : messages) {
    // The numbers are zero, one that does not fit in 32 bits, and the largest possible, to catch a
    // counter that is narrowed on the way.
    for (std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1} << 40, UINT64_MAX}) {
      auto parsed = TerminalFrame::parse(TerminalFrame::plaintext(message, seq));
      EXPECT_EQ(parsed.kind, message.kind());
      EXPECT_EQ(parsed.seq, seq);
      EXPECT_EQ(M::decode(parsed.kind, parsed.payload), message);
    }
    distinct.insert(message);
  }
  // The set keeps all ten messages only if no two compare equal, for example lock(false) and
  // lock(true), or the two empty-payload kinds.
  EXPECT_EQ(distinct.size(), std::size(messages));
}

TEST(TerminalFrame, ShortFramesAreMalformedAndNineBytesHaveAnEmptyPayload) {
  for (std::size_t length = 0; length < 9; ++length) {
    Bytes bytes(length, 1);
    EXPECT_EQ(errorOf([&] { TerminalFrame::parse(bytes); }), TerminalWireError::malformed());
  }
  // Kind 0 is a hello and needs 16 payload bytes, yet parse accepts it with none, because payload
  // rules are left to decode.
  auto parsed = TerminalFrame::parse(Bytes(9, 0));
  EXPECT_TRUE(parsed.payload.empty());
}

// Payload forms per kind: which sizes and values each kind accepts.
TEST(TerminalMessage, DecodeChecksThePayloadFormOfEachKind) {
  struct Case {
    std::uint8_t kind;
    Bytes payload;
    bool accepted;
  };
  // A hello takes exactly 16 bytes, an exit code 4, a lock one byte that is 0 or 1, and replayEnd
  // none. Output and input may be empty. Kinds 7, 9 and 255 are unknown and refused whatever
  // follows.
  const Case cases[] = {
      {0, {}, false},          {0, Bytes(15, 0), false},
      {0, Bytes(16, 0), true}, {0, Bytes(17, 0), false},
      {1, {}, true},           {2, {}, true},
      {3, {}, false},          {3, Bytes(3, 0), false},
      {3, Bytes(5, 0), false}, {4, {}, false},
      {4, Bytes(4, 0), true},  {5, {}, false},
      {5, {0}, true},          {5, {1}, true},
      {5, {2}, false},         {5, {0xFF}, false},
      {5, {1, 0}, false},      {6, {}, true},
      {6, {0}, false},         {7, {}, false},
      {9, {1}, false},         {255, {}, false},
  };
  for (const auto &c : cases) {
    if (c.accepted) {
      EXPECT_EQ(M::decode(c.kind, c.payload).kind(), c.kind);
    } else {
      // The kind is converted to int because a std::uint8_t would be printed as a character.
      EXPECT_EQ(errorOf([&] { M::decode(c.kind, c.payload); }), TerminalWireError::malformed())
          << "kind " << int(c.kind) << " size " << c.payload.size();
    }
  }
}

TEST(TerminalMessage, DirectionsAndTheirRawValues) {
  EXPECT_EQ(M::input({}).direction(), TerminalDirection::phoneToComputer);
  EXPECT_EQ(M::resize(1, 1).direction(), TerminalDirection::phoneToComputer);
  for (const auto &m : {M::hello({}), M::output({}), M::exit(0), M::lock(true), M::replayEnd()}) {
    EXPECT_EQ(m.direction(), TerminalDirection::computerToPhone);
  }
  EXPECT_EQ(terminalDirection("m2c"), TerminalDirection::computerToPhone);
  EXPECT_EQ(terminalDirection("c2m"), TerminalDirection::phoneToComputer);
  // Raw values are matched exactly, including case; unknown text gives an empty optional and not
  // an exception.
  EXPECT_FALSE(terminalDirection("M2C").has_value());
  EXPECT_FALSE(terminalDirection("").has_value());
  EXPECT_EQ(rawValue(TerminalDirection::phoneToComputer), "c2m");
}

TEST(TerminalWireError, ComparesCaseAndPayload) {
  EXPECT_EQ(TerminalWireError::outOfOrder(2, 1), TerminalWireError::outOfOrder(2, 1));
  // The cipher tests compare complete errors, so equality has to include the numbers and not just
  // the case.
  EXPECT_NE(TerminalWireError::outOfOrder(2, 1), TerminalWireError::outOfOrder(2, 3));
  EXPECT_NE(TerminalWireError::wrongDirection(1), TerminalWireError::wrongDirection(2));
  EXPECT_NE(TerminalWireError::malformed(), TerminalWireError::cannotOpen());
}

} // namespace
} // namespace kestro
