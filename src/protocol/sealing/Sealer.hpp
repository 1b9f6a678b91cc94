#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealed.hpp"
#include "protocol/sealing/SealingError.hpp"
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
  // A small plaintext stays in this thread's buffer, a large one in a buffer of its own made
  // without zero-filling (the cipher writes it whole); either is wiped once the value is read.
  template <typename T> T openValue(const Sealed &sealed, std::string_view aad) const {
    const std::size_t length = plaintextLength(sealed.text);
    if (length > keptPlaintextCapacity) {
      const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
      const Wipe wipe{buffer.get(), length};
      openInto(sealed.text, aad, buffer.get());
      return ProtocolJSON::decode<T>(
          std::string_view(reinterpret_cast<const char *>(buffer.get()), length));
    }
    struct Buffer {
      std::string &text = plaintextBuffer();
      ~Buffer() { releasePlaintextBuffer(text); }
    } buffer;
    buffer.text.resize(length);
    openInto(sealed.text, aad, reinterpret_cast<std::uint8_t *>(buffer.text.data()));
    return ProtocolJSON::decode<T>(buffer.text);
  }

  // As openValue, except that a blob that does not open (not base64url, of another version, or
  // not authenticated) gives nothing instead of a SealingError: a stream of them costs no
  // exception. A plaintext that does not read as T still fails with DecodingError.
  template <typename T>
  std::optional<T> openValueIfItOpens(const Sealed &sealed, std::string_view aad) const {
    const std::size_t length = plaintextLength(sealed.text);
    std::uint8_t version = 0;
    if (length > keptPlaintextCapacity) {
      const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
      const Wipe wipe{buffer.get(), length};
      if (openIntoIfItOpens(sealed.text, aad, buffer.get(), version) != Opening::opened) {
        return std::nullopt;
      }
      return ProtocolJSON::decode<T>(
          std::string_view(reinterpret_cast<const char *>(buffer.get()), length));
    }
    struct Buffer {
      std::string &text = plaintextBuffer();
      ~Buffer() { releasePlaintextBuffer(text); }
    } buffer;
    buffer.text.resize(length);
    if (openIntoIfItOpens(sealed.text, aad, reinterpret_cast<std::uint8_t *>(buffer.text.data()),
                          version) != Opening::opened) {
      return std::nullopt;
    }
    return ProtocolJSON::decode<T>(buffer.text);
  }

  // As openValue, opening the text where it lies: the plaintext is written over the text's own
  // characters, so it takes no memory of its own. The text is wiped and left empty, whether or
  // not it opens.
  template <typename T> T openValue(Sealed &&sealed, std::string_view aad) const {
    std::string text = std::move(sealed.text);
    sealed.text.clear();
    const std::size_t length = plaintextLength(text);
    const Wipe wipe{reinterpret_cast<std::uint8_t *>(text.data()), length};
    openInto(text, aad, reinterpret_cast<std::uint8_t *>(text.data()));
    return ProtocolJSON::decode<T>(std::string_view(text.data(), length));
  }

private:
  // Plaintexts up to this size are opened in this thread's buffer, which keeps its memory.
  static constexpr std::size_t keptPlaintextCapacity = 64 * 1024;

  // Wipes bytes that held a plaintext when it goes out of scope.
  struct Wipe {
    Wipe(std::uint8_t *bytes, std::size_t size) : bytes(bytes), size(size) {}
    Wipe(const Wipe &) = delete;
    Wipe &operator=(const Wipe &) = delete;
    ~Wipe();

    std::uint8_t *bytes;
    std::size_t size;
  };

  // The length of the plaintext in the blob whose text this is; 0 for a text too short or not
  // base64url (which openInto refuses).
  static std::size_t plaintextLength(std::string_view text);
  // As `open`, writing the plaintext (plaintextLength(text) bytes) to `plaintext`, which may be
  // the text's own characters: each slice of the text is decoded before the plaintext from it
  // is written, and the plaintext never runs ahead of the characters read.
  void openInto(std::string_view text, std::string_view aad, std::uint8_t *plaintext) const;
  // As openInto, telling how it failed instead of throwing (the plaintext is wiped then);
  // `version` is the version byte found, for `unsupportedVersion`.
  enum class Opening { opened, malformed, unsupportedVersion, cannotOpen };
  Opening openIntoIfItOpens(std::string_view text, std::string_view aad, std::uint8_t *plaintext,
                            std::uint8_t &version) const;

  // This thread's buffer for the text of a value being sealed or opened, reused while it stays
  // small and released (after a wipe) when a large value grew it.
  static std::string &plaintextBuffer();
  static void releasePlaintextBuffer(std::string &text);

  std::array<std::uint8_t, 32> key_{};
  NonceSource nonce_;
};

} // namespace kestro
