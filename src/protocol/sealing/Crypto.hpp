#pragma once

// The cryptographic primitives of the system, over OpenSSL 3. Keys, nonces and outputs are raw
// bytes. The only state kept is per thread: AES-256-GCM contexts with the key schedules of the
// last few keys used, and a buffer of random bytes for nonces. OpenSSL stays out of this header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/Base64URL.hpp"
#include "util/Error.hpp"
#include "util/Hex.hpp"

namespace kestro::crypto {

using ByteView = std::span<const std::uint8_t>;

// A refusal of the crypto library (bad argument sizes, an internal failure).
class CryptoError : public Error {
public:
  using Error::Error;
};

// The bytes of a text, as a view (no copy).
inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Fresh bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);

// Fresh random bytes for public values such as nonces, served from a per-thread buffer filled
// from the secure random source (refilled after a fork, so parent and child never share bytes).
// Not for keys: the buffer holds bytes before they are used.
void publicRandomBytes(std::span<std::uint8_t> out);

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// HKDF (RFC 5869) with SHA-256, extract then expand. An empty salt is HMAC with an empty key.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

inline constexpr std::size_t aesGcmKeyLength = 32;
inline constexpr std::size_t aesGcmNonceLength = 12;
inline constexpr std::size_t aesGcmTagLength = 16;

// AES-256-GCM: returns the ciphertext followed by the 16-byte tag. A key other than 32 bytes or
// a nonce other than 12 bytes fails with CryptoError.
Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext);

// As aes256GcmSeal, writing ciphertext and tag to `out`, which holds plaintext size + 16 bytes.
void aes256GcmSealTo(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                     std::uint8_t *out);

// As aes256GcmSeal, handing the ciphertext to `emit` in pieces as it is made (each piece valid
// only during the call), then the tag. For writers that transform the output as it comes.
void aes256GcmSealPieces(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                         const std::function<void(ByteView)> &emit);

// AES-256-GCM opening fed with the ciphertext piece by piece. What `update` writes is not
// authentic until `finish` has checked the tag: a caller wipes it when `finish` says no. Uses
// this thread's cipher context: no other sealing or opening on the thread while it lives.
class AesGcmOpening {
public:
  // Sizes other than a 32-byte key and a 12-byte nonce, or a refusal of the library, leave the
  // opening failed: `update` and `finish` then return false.
  AesGcmOpening(ByteView key, ByteView nonce, ByteView associatedData);
  AesGcmOpening(const AesGcmOpening &) = delete;
  AesGcmOpening &operator=(const AesGcmOpening &) = delete;

  // Writes ciphertext.size() bytes to `out`.
  bool update(ByteView ciphertext, std::uint8_t *out);
  // True when the tag authenticates everything given.
  bool finish(ByteView tag);

private:
  void *context_ = nullptr;
};

// The plaintext, or nothing when the tag does not authenticate (or the sizes are wrong).
std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView associatedData,
                                   ByteView ciphertext, ByteView tag);

inline constexpr std::size_t x25519KeyLength = 32;

// A new X25519 private key (32 raw bytes).
Bytes x25519GeneratePrivateKey();
// The public key of a 32-byte private key.
Bytes x25519PublicKey(ByteView privateKey);
// The shared secret of a private and a peer public key; nothing for keys of the wrong length and
// for a low-order peer key, whose shared secret would be all zero.
std::optional<Bytes> x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey);

// True when `signature` is a valid Ed25519 signature of `message` under the 32-byte public key.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// Comparison whose time does not depend on where the inputs differ.
bool constantTimeEqual(ByteView a, ByteView b);

// Lower-case hexadecimal text of the bytes.
using kestro::hex;

} // namespace kestro::crypto
