#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/PairKey.hpp"
#include "protocol/ProtocolJSON.hpp"
#include "protocol/Sealed.hpp"
#include "protocol/SealingError.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

// Seals and opens with one AES-256-GCM key. Every sealing binds an associated-data text (see
// SealingContext), which is not stored in the blob: the opener must rebuild the same text.
// Immutable; copies may be used from several threads at once.
class Sealer {
public:
  // Given the associated-data text of one sealing, returns the 12-byte nonce to use. Must be
  // safe to call from any thread.
  using NonceSource = std::function<Bytes(std::string_view aad)>;

  // Fails with SealingError::badKey unless the key holds exactly 32 bytes.
  Sealer(std::span<const std::uint8_t> key, NonceSource nonce);
  // The key derived from the pair key for the purpose; never fails.
  Sealer(const PairKey &pairKey, PairKey::Purpose purpose, NonceSource nonce);

  // Live traffic: 12 fresh random bytes on every call, the argument ignored.
  static Bytes randomNonce(std::string_view aad);
  // Deterministic sealing for tests: the first 12 bytes of SHA-256 of the text.
  static Bytes fixtureNonce(std::string_view aad);

  std::span<const std::uint8_t> key() const { return key_; }

  // 0x01 | nonce | ciphertext | tag. A nonce source that returns anything but 12 bytes fails
  // with crypto::CryptoError.
  Bytes sealRaw(std::span<const std::uint8_t> data, std::string_view aad) const;
  // Fewer than 29 bytes: malformed; first byte not 0x01: unsupportedVersion; no
  // authentication: cannotOpen.
  Bytes openRaw(std::span<const std::uint8_t> blob, std::string_view aad) const;

  Sealed seal(std::span<const std::uint8_t> data, std::string_view aad) const;
  Sealed seal(std::string_view data, std::string_view aad) const;
  // Text that is not base64url: malformed; then as openRaw.
  Bytes open(const Sealed &sealed, std::string_view aad) const;

  // A record (or any value with a wire JSON form) written with the protocol JSON encoder and
  // sealed; encoding errors pass through.
  template <typename T> Sealed sealValue(const T &value, std::string_view aad) const {
    struct Buffer {
      std::string &text = plaintextBuffer();
      ~Buffer() { releasePlaintextBuffer(text); }
    } buffer;
    buffer.text.clear();
    ProtocolJSON::encodeInto(value, buffer.text);
    return seal(std::string_view(buffer.text), aad);
  }

  // Opens and reads the plaintext JSON as T with its validating decoder; a DecodingError passes
  // through unchanged.
  // The plaintext stays in this thread's buffer, wiped once the value is read.
  template <typename T> T openValue(const Sealed &sealed, std::string_view aad) const {
    struct Buffer {
      std::string &text = plaintextBuffer();
      ~Buffer() { releasePlaintextBuffer(text); }
    } buffer;
    openInto(sealed, aad, buffer.text);
    return ProtocolJSON::decode<T>(buffer.text);
  }

private:
  // As `open`, into `plaintext` (Bytes or std::string), which is resized to fit.
  template <typename Buffer>
  void openInto(const Sealed &sealed, std::string_view aad, Buffer &plaintext) const;

  // This thread's buffer for the text of a value being sealed or opened, reused while it stays
  // small and released (after a wipe) when a large value grew it.
  static std::string &plaintextBuffer();
  static void releasePlaintextBuffer(std::string &text);

  std::array<std::uint8_t, 32> key_{};
  NonceSource nonce_;
};

} // namespace kestro
