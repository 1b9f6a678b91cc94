// A key envelope from the relay, read as JSON and opened with the computer's key.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/sealing/X25519Key.hpp"

KESTRO_FUZZ_TARGET(key_envelope) {
  using namespace kestro;
  // A fixed key makes the same input give the same outcome in every run.
  static const std::array<std::uint8_t, 32> raw{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  static const X25519PrivateKey privateKey(raw);
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  fuzz::decodesAndRoundTrips<KeyEnvelope>(text);
  // Arbitrary bytes are expected to end in one of these two errors. An exception of another type
  // is not caught here and leaves the target.
  try {
    const auto envelope = ProtocolJSON::decode<KeyEnvelope>(text);
    // The opened result is dropped; only how the call ends matters.
    envelope.open(privateKey, "A");
  } catch (const DecodingError &) {
  } catch (const SealingError &) {
  }
  return 0;
}
