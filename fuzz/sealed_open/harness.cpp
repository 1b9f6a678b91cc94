// Opening sealed text under a known key: text that is not base64url, blobs that do not open,
// and (with the input sealed properly first) a phone command whose plaintext is the input.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace {

using namespace kestro;

const Sealer &contentSealer() {
  static const std::array<std::uint8_t, 32> root{1, 2, 3, 4, 5, 6, 7, 8, 9};
  static const Sealer sealer(PairKey(root), PairKey::Purpose::content, Sealer::fixtureNonce);
  return sealer;
}

} // namespace

KESTRO_FUZZ_TARGET(sealed_open) {
  const fuzz::Input input(data, size);
  const Sealer &sealer = contentSealer();
  try {
    switch (input.selector % 3) {
    case 0:
      sealer.open(Sealed{std::string(input.rest)}, SealingContext::agent("A"));
      break;
    case 1:
      sealer.openRaw(input.bytes(), SealingContext::agent("A"));
      break;
    default: {
      SealedCommand command{"c1", "A", "2024-05-01T09:30:00Z", {}};
      command.sealed = sealer.seal(input.rest, SealingContext::command("A", "c1"));
      const Command opened = command.open(sealer);
      if (opened.id != "c1" || opened.agentId != "A") {
        fuzz::fail(); // a command that disagrees with its envelope must not open
      }
      break;
    }
    }
  } catch (const SealingError &) {
  } catch (const DecodingError &) {
  }
  return 0;
}
