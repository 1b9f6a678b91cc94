// The terminal stream: message payloads by kind, and frames and hellos arriving at both ends of
// a cipher.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalMessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestro;
  const fuzz::Input input(data, size);
  static const std::array<std::uint8_t, 32> key{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const std::string session = "BBBBBBBBBBBBBBBBBBBBBA";
  const std::string nonce = "CCCCCCCCCCCCCCCCCCCCCA";
  try {
    switch (input.selector % 4) {
    case 0: {
      const auto message = TerminalMessage::decode(input.selector / 4, input.bytes());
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
    default: {
      // A message the input describes goes through both ends in its own direction and must
      // arrive as it was sent.
      const auto message = TerminalMessage::decode(input.selector / 4, input.bytes());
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
