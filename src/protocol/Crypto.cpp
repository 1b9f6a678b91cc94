/*
 * Wraps OpenSSL for random bytes, hashing, key derivation, AES-256-GCM, X25519 and Ed25519 behind
 * functions on byte views. Failures take two routes. Functions that produce data from the caller's
 * own input throw CryptoError, while those that handle data from a peer, namely aes256GcmOpen,
 * x25519SharedSecret and ed25519Verify, return an empty optional or false for bad input. OpenSSL
 * objects are held in unique_ptr, so they are freed on every early return and throw.
 */
#include "protocol/Crypto.hpp"

#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kestro::crypto {
namespace {

// These deleters are stateless types, so each owning pointer stays the size of a raw one. Each
// must call the free function of its own OpenSSL type.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct MessageDigestContextFree {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX *context) const { EVP_KDF_CTX_free(context); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;

// Being noreturn, it lets callers treat the code after a failed check as reached only on success.
[[noreturn]] void fail(const std::string &what) { throw CryptoError(what); }

// OpenSSL takes lengths as int; every input here is far smaller, but a caller could pass more.
int intLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail("input too large");
  }
  return static_cast<int>(size);
}

// A non-null pointer for OpenSSL calls that dislike null even with a zero length.
const unsigned char *pointer(ByteView bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// Gives null for a wrong length and also when OpenSSL refuses the key, so callers must test the
// result before use.
Key x25519Private(ByteView privateKey) {
  if (privateKey.size() != x25519KeyLength) {
    return nullptr;
  }
  return Key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
}

} // namespace

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  // A count of zero gives an empty result without asking the random source.
  if (count > 0 && RAND_bytes(out.data(), intLength(count)) != 1) {
    fail("the secure random source failed");
  }
  return out;
}

Bytes sha256(ByteView data) {
  // The buffer has room for the largest OpenSSL digest and is cut to the real length afterwards,
  // 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(pointer(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  out.resize(length);
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // HMAC takes the key length as int but the data length as size_t, so only the key goes through
  // intLength.
  if (HMAC(EVP_sha256(), pointer(key), intLength(key.size()), pointer(data), data.size(),
           out.data(), &length) == nullptr) {
    fail("HMAC-SHA-256 failed");
  }
  out.resize(length);
  return out;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    fail("HKDF is not available");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) {
    fail("HKDF context failed");
  }
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. With salt and info both empty, n stops at
  // 2 and the marker goes into params[2]. The entries hold pointers, not copies, so digest and the
  // input views must stay alive until the derive call.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(pointer(inputKey)), inputKey.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char *>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // HKDF can give at most 255 digest blocks, here 255 * 32 = 8160 bytes; a longer request fails
  // and throws.
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    fail("HKDF-SHA-256 failed");
  }
  return out;
}

// Returns the ciphertext with the tag appended, so n bytes of plaintext give n + aesGcmTagLength.
// aes256GcmOpen takes the two parts separately, so the caller has to split them. The nonce is not
// part of the output and must not repeat under the same key, or GCM loses its protection.
Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext) {
  if (key.size() != aesGcmKeyLength) {
    fail("AES-256-GCM needs a 32-byte key");
  }
  if (nonce.size() != aesGcmNonceLength) {
    fail("AES-GCM needs a 12-byte nonce");
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                     nonce.data()) != 1) {
    fail("AES-256-GCM set-up failed");
  }
  int length = 0;
  // A null output pointer marks the bytes as associated data: authenticated but not encrypted.
  // They must go in before any plaintext.
  if (!associatedData.empty() &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                        intLength(associatedData.size())) != 1) {
    fail("AES-256-GCM failed");
  }
  Bytes out(plaintext.size() + aesGcmTagLength);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                          intLength(plaintext.size())) != 1) {
      fail("AES-256-GCM failed");
    }
    written = length;
  }
  // GCM writes no further bytes here, but this call completes the tag, which can be fetched only
  // afterwards. The tag then lands right behind the ciphertext, at out.data() + written.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &length) != 1) {
    fail("AES-256-GCM failed");
  }
  written += length;
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagLength),
                          out.data() + written) != 1) {
    fail("AES-256-GCM failed");
  }
  return out;
}

// An empty ciphertext with a valid tag gives an optional that holds empty Bytes, so callers must
// test has_value and not the size. Input longer than an int can count still throws, through
// intLength.
std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView associatedData,
                                   ByteView ciphertext, ByteView tag) {
  if (key.size() != aesGcmKeyLength || nonce.size() != aesGcmNonceLength ||
      tag.size() != aesGcmTagLength) {
    return std::nullopt;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                     nonce.data()) != 1) {
    return std::nullopt;
  }
  int length = 0;
  if (!associatedData.empty() &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                        intLength(associatedData.size())) != 1) {
    return std::nullopt;
  }
  Bytes out(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(context.get(), out.data(), &length, ciphertext.data(),
                          intLength(ciphertext.size())) != 1) {
      return std::nullopt;
    }
    written = length;
  }
  // The control call takes a non-const pointer, hence the copy of the tag.
  Bytes expected(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          expected.data()) != 1) {
    return std::nullopt;
  }
  // Final checks the tag; nothing of the plaintext leaves unless it authenticates.
  if (EVP_DecryptFinal_ex(context.get(), out.data() + written, &length) != 1) {
    // The buffer already holds unauthenticated plaintext, so it is wiped before its memory is
    // released.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Any 32 bytes will do, because X25519 fixes the special bits of the scalar when the key is used.
Bytes x25519GeneratePrivateKey() { return randomBytes(x25519KeyLength); }

Bytes x25519PublicKey(ByteView privateKey) {
  Key key = x25519Private(privateKey);
  if (!key) {
    fail("an X25519 private key has 32 bytes");
  }
  Bytes out(x25519KeyLength);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 ||
      length != x25519KeyLength) {
    fail("X25519 public key failed");
  }
  return out;
}

std::optional<Bytes> x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey) {
  if (peerPublicKey.size() != x25519KeyLength) {
    return std::nullopt;
  }
  Key key = x25519Private(privateKey);
  Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                       peerPublicKey.size()));
  if (!key || !peer) {
    return std::nullopt;
  }
  KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Bytes out(x25519KeyLength);
  std::size_t length = out.size();
  if (EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != x25519KeyLength) {
    return std::nullopt;
  }
  // OpenSSL already refuses an all-zero result; the check stays so a change there cannot slip.
  unsigned char any = 0;
  // Goes through all bytes without an early exit, so the time taken does not depend on the secret.
  for (auto byte : out) {
    any |= byte;
  }
  if (any == 0) {
    return std::nullopt;
  }
  return out;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) {
    return false;
  }
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MessageDigestContextFree> context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named, and the message has to be passed whole in
  // a single call.
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature; 0 and negative error codes both become false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), pointer(message),
                          message.size()) == 1;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // Different lengths return at once, so only the content is compared in constant time, not the
  // length.
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    // The high half comes first: 0x3F gives 3 and then 15, written as "3f".
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

} // namespace kestro::crypto
