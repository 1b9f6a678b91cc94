/*
 * Seals bytes into a versioned AES-256-GCM blob and opens them again, with base64url text as the
 * outer form. seal runs sealRaw and then encodes; open decodes and then runs openRaw, so both
 * directions share one blob layout. The nonce source given at construction serves sealing alone,
 * since opening reads the nonce from the blob.
 */
#include "protocol/Sealer.hpp"

#include <algorithm>

#include "protocol/Crypto.hpp"

namespace kestro {

Sealer::Sealer(std::span<const std::uint8_t> key, NonceSource nonce) : nonce_(std::move(nonce)) {
  if (key.size() != key_.size()) {
    throw SealingError::badKey();
  }
  // The bytes are copied, so the caller's key need not outlive the constructor; the size check
  // above keeps the copy inside key_.
  std::copy(key.begin(), key.end(), key_.begin());
}

Sealer::Sealer(const PairKey &pairKey, PairKey::Purpose purpose, NonceSource nonce)
    : Sealer(pairKey.derived(purpose), std::move(nonce)) {}

Bytes Sealer::randomNonce(std::string_view) {
  Bytes nonce(Sealed::nonceLength);
  crypto::publicRandomBytes(nonce);
  return nonce;
}

Bytes Sealer::fixtureNonce(std::string_view aad) {
  Bytes digest = crypto::sha256(crypto::bytesOf(aad));
  digest.resize(Sealed::nonceLength);
  return digest;
}

Bytes Sealer::sealRaw(std::span<const std::uint8_t> data, std::string_view aad) const {
  Bytes nonce = nonce_(aad);
  if (nonce.size() != Sealed::nonceLength) {
    throw crypto::CryptoError("AES-GCM needs a 12-byte nonce");
  }
  // The blob is written in place: version, nonce, then ciphertext and tag from the cipher.
  Bytes blob(Sealed::minimumBlobLength + data.size());
  blob[0] = Sealed::formatVersion;
  std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
  // With 5 plaintext bytes the blob has 29 + 5 = 34: version at 0, nonce at 1 to 12, ciphertext at
  // 13 to 17, tag at 18 to 33.
  crypto::aes256GcmSealTo(key_, nonce, crypto::bytesOf(aad), data,
                          blob.data() + 1 + Sealed::nonceLength);
  return blob;
}

Bytes Sealer::openRaw(std::span<const std::uint8_t> blob, std::string_view aad) const {
  // This comes first because reading blob[0] and the length subtraction below need at least 29
  // bytes; exactly 29 means an empty plaintext.
  if (blob.size() < Sealed::minimumBlobLength) {
    throw SealingError::malformed();
  }
  if (blob[0] != Sealed::formatVersion) {
    throw SealingError::unsupportedVersion(blob[0]);
  }
  auto nonce = blob.subspan(1, Sealed::nonceLength);
  auto ciphertext = blob.subspan(1 + Sealed::nonceLength, blob.size() - Sealed::minimumBlobLength);
  auto tag = blob.last(Sealed::tagLength);
  auto plaintext = crypto::aes256GcmOpen(key_, nonce, crypto::bytesOf(aad), ciphertext, tag);
  if (!plaintext) {
    throw SealingError::cannotOpen();
  }
  return std::move(*plaintext);
}

Sealed Sealer::seal(std::span<const std::uint8_t> data, std::string_view aad) const {
  return Sealed{Base64URL::encode(sealRaw(data, aad))};
}

Sealed Sealer::seal(std::string_view data, std::string_view aad) const {
  return seal(crypto::bytesOf(data), aad);
}

Bytes Sealer::open(const Sealed &sealed, std::string_view aad) const {
  auto blob = Base64URL::decode(sealed.text);
  if (!blob) {
    throw SealingError::malformed();
  }
  return openRaw(*blob, aad);
}

} // namespace kestro
