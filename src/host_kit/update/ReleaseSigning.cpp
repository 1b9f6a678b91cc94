/*
 * Guards the crypto and Base64 helpers, so that a malformed key or signature ends as false, and
 * gives digests as text that can be compared with the manifest's.
 */
#include "host_kit/update/ReleaseSigning.hpp"

#include "util/Base64.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {

std::string_view LinuxReleaseSigning::publicKeyBase64() { return build::releasePublicKey; }

std::optional<Bytes> LinuxReleaseSigning::decodeBase64(std::string_view text) {
  return Base64::decode(text);
}

bool LinuxReleaseSigning::verify(crypto::ByteView archive, std::string_view signature,
                                 crypto::ByteView publicKey) {
  const std::optional<Bytes> decoded = decodeBase64(signature);
  // The null test comes first because the size test dereferences `decoded`.
  if (!decoded || decoded->size() != 64 || publicKey.size() != 32) {
    return false;
  }
  return crypto::ed25519Verify(publicKey, archive, *decoded);
}

std::string SHA256Hex::digest(crypto::ByteView bytes) { return crypto::hex(crypto::sha256(bytes)); }

} // namespace kestro
