/*
 * Exercises the sealed terminal stream between a computer and a phone. The computer seals one
 * hello that carries the server nonce, the phone opens it, and from then on both can exchange
 * frames bound to the agent, session, client nonce, server nonce and direction. Frames are
 * numbered from zero separately in each direction, and the receiver takes just the next number.
 * The tests start from two ends that share a key and then vary the role, order, identifiers, bytes
 * or frame contents. Several of them finish by opening a genuine frame, to show that earlier
 * refusals left the state unchanged.
 */
#include <gtest/gtest.h>

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/TerminalCipher.hpp"

namespace kestro {
namespace {

using M = TerminalMessage;
using Role = TerminalCipher::Role;

const std::string session = "SSSSSSSSSSSSSSSSSSSSSQ";
const std::string client = "CCCCCCCCCCCCCCCCCCCCCA";

// Runs the action and returns the TerminalWireError it throws, so that callers can compare the
// whole error. Another exception type passes through and fails the test. If nothing is thrown, the
// failure is already recorded and the returned badToken just lets the caller's comparison go on.
TerminalWireError errorOf(auto &&action) {
  try {
    action();
  } catch (const TerminalWireError &error) {
    return error;
  }
  ADD_FAILURE() << "no TerminalWireError";
  return TerminalWireError::badToken();
}

// A connected pair for tests that start after the handshake. The key is declared before the two
// ciphers because members are initialized in declaration order and both ciphers read it.
struct Stream {
  Bytes key = PairKey::random().derived(PairKey::Purpose::remoteControl);
  TerminalCipher computer{key, "agent", session, client, Role::computer};
  TerminalCipher phone{key, "agent", session, client, Role::phone};

  // Both ends need the server nonce before they can seal or open frames, so the hello is exchanged
  // here.
  Stream() { phone.openHello(computer.sealHello()); }
};

TEST(TerminalCipher, AStreamRoundTripsInBothDirections) {
  Stream s;
  ASSERT_EQ(s.phone.serverNonce(), s.computer.serverNonce());
  // A 16-byte nonce takes 22 characters in unpadded base64url.
  EXPECT_EQ(s.computer.serverNonce()->size(), 22u);
  // The hello is not counted, so the first ordinary frame is the first one sent.
  EXPECT_EQ(s.computer.sent(), 0u);

  const M fromComputer[] = {M::output({'h', 'i'}), M::output({}), M::lock(true), M::replayEnd(),
                            M::exit(-2)};
  // Each frame is opened before the next is sealed, so the phone meets numbers 0 to 4 in order.
  // Empty output and a negative exit code are included as edge values.
  for (std::size_t i = 0; i < std::size(fromComputer); ++i) {
    auto blob = s.computer.seal(fromComputer[i]);
    EXPECT_EQ(s.computer.sent(), i + 1);
    EXPECT_EQ(s.phone.open(blob), fromComputer[i]);
  }
  // Sealing and opening keep independent counters.
  for (const M &m : {M::input({'l', 's', '\n'}), M::resize(120, 40)}) {
    EXPECT_EQ(s.computer.open(s.phone.seal(m)), m);
  }
  // Five frames went to the phone and two to the computer; a shared counter would show seven.
  EXPECT_EQ(s.phone.received(), 5u);
  EXPECT_EQ(s.computer.received(), 2u);
}

TEST(TerminalCipher, TheFirstFrameAfterTheHelloIsNumberZero) {
  Bytes key = PairKey::random().derived(PairKey::Purpose::remoteControl);
  TerminalCipher computer(key, "agent", session, client, Role::computer);
  Bytes nonce(16, 0x42);
  // Passing the nonce instead of letting the cipher choose one allows its encoded form to be
  // checked on the next line.
  computer.sealHello(nonce);
  EXPECT_EQ(computer.serverNonce(), Base64URL::encode(nonce));
  // Opens the frames with the bare key and context instead of a phone cipher, because the test has
  // to read the sequence number inside the frame.
  Sealer opener(key, Sealer::randomNonce);
  auto context = SealingContext::terminal("agent", session, client, *computer.serverNonce(), "m2c");
  // The hello frame is number zero as well, but it is sealed under a context of its own, so the
  // stream that follows starts again at 0 and then counts 1, 2.
  for (std::uint64_t expected : {0u, 1u, 2u}) {
    auto frame = TerminalFrame::parse(opener.openRaw(computer.seal(M::output({1})), context));
    EXPECT_EQ(frame.seq, expected);
  }
}

TEST(TerminalCipher, HelloRules) {
  Bytes key(32, 7);
  TerminalCipher computer(key, "agent", session, client, Role::computer);
  TerminalCipher phone(key, "agent", session, client, Role::phone);
  // The roles are fixed: a phone cannot send a hello and a computer cannot take one. Both report
  // notReady, whatever the bytes are.
  EXPECT_EQ(errorOf([&] { phone.sealHello(); }), TerminalWireError::notReady());
  EXPECT_EQ(errorOf([&] { computer.openHello(Bytes(40, 1)); }), TerminalWireError::notReady());
  // The nonce must have 16 bytes. The refusal leaves the server nonce unset, which is why the
  // valid sealHello further down still works.
  EXPECT_EQ(errorOf([&] { computer.sealHello(Bytes(15, 0)); }), TerminalWireError::malformed());
  EXPECT_FALSE(computer.serverNonce().has_value());
  // Before the hello there is no server nonce to put in the frame context, so sealing and opening
  // are both refused.
  EXPECT_EQ(errorOf([&] { computer.seal(M::output({})); }), TerminalWireError::notReady());
  EXPECT_EQ(errorOf([&] { computer.open(Bytes(40, 1)); }), TerminalWireError::notReady());

  auto hello = computer.sealHello();
  // A computer gives out one hello per cipher; a second call is refused once the nonce is set.
  EXPECT_EQ(errorOf([&] { computer.sealHello(); }), TerminalWireError::notReady());
  // A hello for another attachment does not open; the phone stays new and can still take the
  // right one.
  TerminalCipher other(key, "agent", session, "CCCCCCCCCCCCCCCCCCCCCQ", Role::computer);
  EXPECT_EQ(errorOf([&] { phone.openHello(other.sealHello()); }), TerminalWireError::cannotOpen());
  EXPECT_EQ(errorOf([&] { phone.openHello(Bytes{}); }), TerminalWireError::cannotOpen());
  phone.openHello(hello);
  // Even the very same hello is refused the second time, because the phone has already left its
  // initial state.
  EXPECT_EQ(errorOf([&] { phone.openHello(hello); }), TerminalWireError::notReady());
}

// These hellos are sealed with the right key and context, so they decrypt, and the refusal has to
// come from checking the frame. In turn they have number 1 instead of 0, the output kind with 16
// bytes, fewer bytes than the 9-byte header, and a nonce that is one byte short.
TEST(TerminalCipher, APhoneRefusesAHelloWithTheWrongFrame) {
  Bytes key(32, 9);
  Sealer sealer(key, Sealer::randomNonce);
  auto context = SealingContext::terminalHello("agent", session, client);
  std::array<std::uint8_t, 16> nonce{};
  const Bytes plaintexts[] = {
      TerminalFrame::plaintext(M::hello(nonce), 1),
      TerminalFrame::plaintext(M::output(Bytes(16, 0)), 0),
      Bytes(8, 0),
      [] {
        auto p = TerminalFrame::plaintext(M::hello({}), 0);
        p.pop_back();
        return p;
      }(),
  };
  for (const auto &plaintext : plaintexts) {
    // A new phone for every case, so that no case depends on the state left by the one before.
    TerminalCipher phone(key, "agent", session, client, Role::phone);
    EXPECT_EQ(errorOf([&] { phone.openHello(sealer.sealRaw(plaintext, context)); }),
              TerminalWireError::malformed());
    EXPECT_FALSE(phone.serverNonce().has_value());
  }
}

TEST(TerminalCipher, EachRoleSealsOnlyItsOwnDirection) {
  Stream s;
  // The argument of wrongDirection is the kind byte of the refused message: 0 hello, 1 output, 2
  // input, 3 resize.
  EXPECT_EQ(errorOf([&] { s.computer.seal(M::input({})); }), TerminalWireError::wrongDirection(2));
  EXPECT_EQ(errorOf([&] { s.computer.seal(M::resize(1, 1)); }),
            TerminalWireError::wrongDirection(3));
  // A hello does travel from computer to phone, yet seal refuses it; sealHello is the way to send
  // one.
  EXPECT_EQ(errorOf([&] { s.computer.seal(M::hello({})); }), TerminalWireError::wrongDirection(0));
  EXPECT_EQ(errorOf([&] { s.phone.seal(M::output({})); }), TerminalWireError::wrongDirection(1));
  EXPECT_EQ(errorOf([&] { s.phone.seal(M::hello({})); }), TerminalWireError::wrongDirection(0));
  // A refused message must not use up a number. If it did, the next real frame would be number 1
  // while the receiver still waits for 0.
  EXPECT_EQ(s.computer.sent(), 0u);
  EXPECT_EQ(s.phone.sent(), 0u);
  // A frame reflected back to its sender does not open: the direction differs.
  auto blob = s.computer.seal(M::output({1}));
  EXPECT_EQ(errorOf([&] { s.computer.open(blob); }), TerminalWireError::cannotOpen());
}

TEST(TerminalCipher, ReplayedDroppedAndReorderedFramesStopTheStream) {
  Stream s;
  auto first = s.computer.seal(M::output({1}));
  auto second = s.computer.seal(M::output({2}));
  auto third = s.computer.seal(M::output({3}));
  // The arguments of outOfOrder are the number expected and the number found: the phone waits for
  // 0 and gets 1.
  EXPECT_EQ(errorOf([&] { s.phone.open(second); }), TerminalWireError::outOfOrder(0, 1));
  EXPECT_EQ(s.phone.received(), 0u);
  EXPECT_EQ(s.phone.open(first), M::output({1}));
  // A replay: frame 0 was accepted, so the phone now expects 1 and finds 0 again.
  EXPECT_EQ(errorOf([&] { s.phone.open(first); }), TerminalWireError::outOfOrder(1, 0));
  EXPECT_EQ(errorOf([&] { s.phone.open(third); }), TerminalWireError::outOfOrder(1, 2));
  EXPECT_EQ(s.phone.received(), 1u);
  // The refusals did not move the counter, so the frames still open once they arrive in the right
  // order.
  EXPECT_EQ(s.phone.open(second), M::output({2}));
  EXPECT_EQ(s.phone.open(third), M::output({3}));
}

TEST(TerminalCipher, FramesOfAnotherAttachmentOrAlteredFramesDoNotOpen) {
  Stream s;
  auto blob = s.computer.seal(M::output({'x'}));
  // Same key, each identifier changed in turn, or a fresh hello (new server nonce).
  TerminalCipher otherSession(s.key, "agent", "SSSSSSSSSSSSSSSSSSSSSA", client, Role::phone);
  TerminalCipher otherClient(s.key, "agent", session, "CCCCCCCCCCCCCCCCCCCCCQ", Role::phone);
  TerminalCipher otherAgent(s.key, "agent2", session, client, Role::phone);
  TerminalCipher computer2(s.key, "agent", session, client, Role::computer);
  TerminalCipher phone2(s.key, "agent", session, client, Role::phone);
  // The fresh hello gives this pair another server nonce, while the key and all identifiers equal
  // those of the first stream.
  phone2.openHello(computer2.sealHello());
  for (auto *other : {&otherSession, &otherClient, &otherAgent}) {
    // The other phones get the server nonce of the original stream. With a random one the blob
    // would fail to open for that reason alone, and the test would say nothing about the changed
    // identifier.
    Bytes nonce = *Base64URL::decode(*s.computer.serverNonce());
    TerminalCipher helper(s.key, other->agentId(), other->sessionId(), other->clientNonce(),
                          Role::computer);
    other->openHello(helper.sealHello(nonce));
    EXPECT_EQ(errorOf([&] { other->open(blob); }), TerminalWireError::cannotOpen());
  }
  EXPECT_EQ(errorOf([&] { phone2.open(blob); }), TerminalWireError::cannotOpen());
  // Flips one bit at offsets 0, 7, 14 and so on, which samples the whole blob without trying each
  // byte.
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    Bytes altered = blob;
    altered[i] ^= 0x01;
    EXPECT_EQ(errorOf([&] { s.phone.open(altered); }), TerminalWireError::cannotOpen()) << i;
  }
  // The first 28 bytes are too few to hold a sealed frame, and the cut is reported like any other
  // failure to open.
  EXPECT_EQ(errorOf([&] { s.phone.open(Bytes(blob.begin(), blob.begin() + 28)); }),
            TerminalWireError::cannotOpen());
  // The untouched blob still opens as number 0, so none of the failed attempts counted as
  // received.
  EXPECT_EQ(s.phone.open(blob), M::output({'x'}));
}

// Frames that open but break the frame rules: sealed directly with the stream's key and context.
TEST(TerminalCipher, FramesThatOpenAreStillCheckedInOrder) {
  Stream s;
  Sealer forger(s.key, Sealer::randomNonce);
  auto context =
      SealingContext::terminal("agent", session, client, *s.computer.serverNonce(), "m2c");
  auto forged = [&](std::uint8_t kind, std::uint64_t seq, Bytes payload) {
    // The braces make a vector holding one byte, the kind; parentheses would make a vector of that
    // many zero bytes.
    Bytes plain{kind};
    // Writes the number as 8 bytes with the highest first: 4 becomes seven zero bytes and then 04.
    for (int shift = 56; shift >= 0; shift -= 8) {
      plain.push_back(static_cast<std::uint8_t>(seq >> shift));
    }
    plain.insert(plain.end(), payload.begin(), payload.end());
    return forger.sealRaw(plain, context);
  };
  EXPECT_EQ(errorOf([&] { s.phone.open(forged(9, 0, {})); }), TerminalWireError::malformed());
  // Kind 9 is unknown here too, but the wrong number is what gets reported, so the sequence is
  // checked before the kind.
  EXPECT_EQ(errorOf([&] { s.phone.open(forged(9, 4, {})); }), TerminalWireError::outOfOrder(0, 4));
  EXPECT_EQ(errorOf([&] { s.phone.open(forged(5, 0, {2})); }), TerminalWireError::malformed());
  // A well-formed hello with the right number is still refused, since a stream cannot be given a
  // new nonce halfway.
  EXPECT_EQ(errorOf([&] { s.phone.open(forged(0, 0, Bytes(16, 0))); }),
            TerminalWireError::wrongDirection(0));
  EXPECT_EQ(errorOf([&] { s.phone.open(forged(2, 0, {'a'})); }),
            TerminalWireError::wrongDirection(2));
  // With 8 bytes the header is incomplete, so there is no number to compare and the frame is
  // malformed.
  EXPECT_EQ(errorOf([&] { s.phone.open(forger.sealRaw(Bytes(8, 0), context)); }),
            TerminalWireError::malformed());
  EXPECT_EQ(s.phone.received(), 0u);
  EXPECT_EQ(s.phone.open(forged(1, 0, {'o', 'k'})), M::output({'o', 'k'}));
}

TEST(TerminalCipher, IdentifiersAreCheckedBeforeTheKey) {
  // The key of 5 bytes is wrong as well, but the session of 21 characters is reported first.
  EXPECT_EQ(errorOf([] {
              TerminalCipher(Bytes(5, 0), "agent", std::string(21, 'A'), client, Role::computer);
            }),
            TerminalWireError::badToken());
  EXPECT_EQ(
      errorOf([] { TerminalCipher(Bytes(32, 0), "agent", session, client + "A", Role::phone); }),
      TerminalWireError::badToken());
  // A bad key throws SealingError and not TerminalWireError, so errorOf cannot catch it and the
  // test needs its own try block.
  try {
    TerminalCipher(Bytes(31, 0), "agent", session, client, Role::computer);
    ADD_FAILURE() << "constructed";
  } catch (const SealingError &error) {
    EXPECT_EQ(error, SealingError::badKey());
  }
  EXPECT_TRUE(TerminalCipher::isValidToken(TerminalCipher::newToken()));
}

} // namespace
} // namespace kestro
