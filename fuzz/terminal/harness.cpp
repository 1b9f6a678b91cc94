// The terminal stream: message payloads by kind, and frames and hellos arriving at both ends of
// a cipher. Modes 4 and 5 seal what the input describes under the right key and context, so
// that what follows the authentication is reached: a stream of frames with their own directions,
// sequence numbers, kinds and payloads, checked against what the receiving end must do with
// each; and a hello with its own plaintext.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalMessage.hpp"
#include "util/Base64URL.hpp"

namespace {

using namespace kestro;

const std::array<std::uint8_t, 32> key{9, 8, 7, 6, 5, 4, 3, 2, 1};
const std::string session = "BBBBBBBBBBBBBBBBBBBBBA";
const std::string nonce = "CCCCCCCCCCCCCCCCCCCCCA";
const std::array<std::uint8_t, TerminalCipher::nonceBytes> serverNonce{4, 4, 4, 4, 2};

Bytes plaintext(std::uint8_t kind, std::uint64_t seq, std::span<const std::uint8_t> payload) {
  Bytes out{kind};
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(seq >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  const auto parsed = TerminalFrame::parse(out);
  if (parsed.kind != kind || parsed.seq != seq ||
      !std::equal(parsed.payload.begin(), parsed.payload.end(), payload.begin(), payload.end())) {
    fuzz::fail();
  }
  return out;
}

// What `open` must do with a frame sealed in `direction` as `kind`, `seq`, `payload`: give the
// message, or fail with the case.
std::variant<TerminalMessage, TerminalWireError::Case>
expected(const TerminalCipher &receiver, TerminalDirection direction, std::uint8_t kind,
         std::uint64_t seq, std::span<const std::uint8_t> payload) {
  const auto receives = receiver.role() == TerminalCipher::Role::computer
                            ? TerminalDirection::phoneToComputer
                            : TerminalDirection::computerToPhone;
  if (direction != receives) {
    return TerminalWireError::Case::cannotOpen;
  }
  if (seq != receiver.received()) {
    return TerminalWireError::Case::outOfOrder;
  }
  try {
    auto message = TerminalMessage::decode(kind, payload);
    if (kind == 0 || message.direction() != receives) {
      return TerminalWireError::Case::wrongDirection;
    }
    return message;
  } catch (const TerminalWireError &error) {
    return error.errorCase();
  }
}

// Frames described by the input, five bytes each and then the payload: flags (bit 0: sealed as
// phone to computer; bit 1: for the computer; bit 2: a sequence number off by the signed third
// byte), kind, offset, payload length, payload.
void sealedStream(std::string_view description) {
  TerminalCipher computer(key, "A", session, nonce, TerminalCipher::Role::computer,
                          Sealer::fixtureNonce);
  TerminalCipher phone(key, "A", session, nonce, TerminalCipher::Role::phone, Sealer::fixtureNonce);
  phone.openHello(computer.sealHello(serverNonce));
  const Sealer sealer(key, Sealer::fixtureNonce);
  const std::string server = *phone.serverNonce();
  while (description.size() >= 4) {
    const auto flags = static_cast<std::uint8_t>(description[0]);
    const auto kind = static_cast<std::uint8_t>(description[1]);
    const auto offset = static_cast<std::int8_t>(description[2]);
    const auto length =
        std::min<std::size_t>(static_cast<std::uint8_t>(description[3]), description.size() - 4);
    const std::span<const std::uint8_t> payload(
        reinterpret_cast<const std::uint8_t *>(description.data() + 4), length);
    description.remove_prefix(4 + length);

    const auto direction =
        flags & 1 ? TerminalDirection::phoneToComputer : TerminalDirection::computerToPhone;
    TerminalCipher &receiver = flags & 2 ? computer : phone;
    const std::uint64_t seq =
        receiver.received() + static_cast<std::uint64_t>(flags & 4 ? offset : 0);
    const Bytes blob =
        sealer.sealRaw(plaintext(kind, seq, payload),
                       SealingContext::terminal("A", session, nonce, server, rawValue(direction)));
    const auto want = expected(receiver, direction, kind, seq, payload);
    const std::uint64_t before = receiver.received();
    try {
      const TerminalMessage got = receiver.open(blob);
      const auto *message = std::get_if<TerminalMessage>(&want);
      if (!message || got != *message || receiver.received() != before + 1) {
        fuzz::fail();
      }
    } catch (const TerminalWireError &error) {
      const auto *errorCase = std::get_if<TerminalWireError::Case>(&want);
      if (!errorCase || error.errorCase() != *errorCase || receiver.received() != before) {
        fuzz::fail(); // a refused frame leaves the cipher as it was
      }
    }
  }
}

// A hello whose plaintext the input gives (kind, then the sequence number's last byte, then
// the payload), sealed properly: the phone takes only kind 0, number 0 and a 16-byte nonce.
void sealedHello(std::span<const std::uint8_t> description) {
  if (description.size() < 2) {
    return;
  }
  const Sealer sealer(key, Sealer::fixtureNonce);
  const Bytes blob =
      sealer.sealRaw(plaintext(description[0], description[1], description.subspan(2)),
                     SealingContext::terminalHello("A", session, nonce));
  TerminalCipher phone(key, "A", session, nonce, TerminalCipher::Role::phone, Sealer::fixtureNonce);
  try {
    phone.openHello(blob);
  } catch (const TerminalWireError &) {
    if (phone.serverNonce()) {
      fuzz::fail();
    }
    return;
  }
  if (description[0] != 0 || description[1] != 0 ||
      description.size() != 2 + TerminalCipher::nonceBytes ||
      phone.serverNonce() != Base64URL::encode(description.subspan(2))) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(terminal) {
  const fuzz::Input input(data, size);
  try {
    switch (input.selector % 6) {
    case 0: {
      const auto message = TerminalMessage::decode(input.selector / 6, input.bytes());
      // What decodes writes the same payload back.
      if (TerminalMessage::decode(message.kind(), message.payload()) != message) {
        fuzz::fail();
      }
      break;
    }
    case 1: {
      TerminalCipher computer(key, "A", session, nonce, TerminalCipher::Role::computer,
                              Sealer::fixtureNonce);
      computer.sealHello();
      computer.open(input.bytes());
      break;
    }
    case 2: {
      TerminalCipher phone(key, "A", session, nonce, TerminalCipher::Role::phone,
                           Sealer::fixtureNonce);
      phone.openHello(input.bytes());
      break;
    }
    case 4:
      sealedStream(input.rest);
      break;
    case 5:
      sealedHello(input.bytes());
      break;
    default: {
      // A message the input describes goes through both ends in its own direction and must
      // arrive as it was sent.
      const auto message = TerminalMessage::decode(input.selector / 6, input.bytes());
      TerminalCipher computer(key, "A", session, nonce, TerminalCipher::Role::computer,
                              Sealer::fixtureNonce);
      TerminalCipher phone(key, "A", session, nonce, TerminalCipher::Role::phone,
                           Sealer::fixtureNonce);
      phone.openHello(computer.sealHello());
      const bool fromPhone = message.direction() == TerminalDirection::phoneToComputer;
      TerminalCipher &sender = fromPhone ? phone : computer;
      TerminalCipher &receiver = fromPhone ? computer : phone;
      if (receiver.open(sender.seal(message)) != message) {
        fuzz::fail();
      }
      break;
    }
    }
  } catch (const TerminalWireError &) {
  } catch (const SealingError &) {
  }
  return 0;
}
