/*
 * Wraps OpenSSL for hashing, key derivation, AES-256-GCM, X25519, Ed25519 checks and random bytes.
 * Two pieces of state live per thread: a small cache of keyed GCM contexts, which sealing and
 * opening both go through, and a block of buffered random bytes. The sealing, hashing and
 * derivation functions throw CryptoError through fail, while the opening functions mostly answer
 * with false or an empty optional. A streamed opening is constructed, fed with update and ended
 * with finish; it borrows a cached context in between, so its calls belong on one thread.
 */
#include "protocol/sealing/Crypto.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include <pthread.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kestro::crypto {
namespace {

// These deleters let unique_ptr release OpenSSL objects on each way out, including when fail
// throws half-way through a function.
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

[[noreturn]] void fail(const std::string &what) { throw CryptoError(what); }

// OpenSSL takes lengths as int; every input here is far smaller, but a caller could pass more.
int intLength(std::size_t size) {
  // Without this check, a size above 2147483647 would turn negative or wrap in the cast.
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

// A wrong length gives null instead of throwing, so the caller decides: x25519PublicKey throws,
// x25519SharedSecret returns nullopt.
Key x25519Private(ByteView privateKey) {
  if (privateKey.size() != x25519KeyLength) {
    return nullptr;
  }
  return Key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
}

// AES-256-GCM contexts of this thread, each keeping the key schedule of one key, so that a
// sealing or opening with a recent key only sets the nonce. A few slots per direction cover the
// content and notify keys of a pairing and the occasional other key.
class GcmContexts {
public:
  GcmContexts() = default;
  GcmContexts(const GcmContexts &) = delete;
  GcmContexts &operator=(const GcmContexts &) = delete;
  ~GcmContexts() {
    // Wipes the key copies kept for comparison; the key schedules go with their contexts, which
    // the slots free afterwards.
    for (auto &slot : slots_) {
      OPENSSL_cleanse(slot.key.data(), slot.key.size());
    }
  }

  // A context set up for the key and the nonce; null when OpenSSL refuses.
  EVP_CIPHER_CTX *get(ByteView key, ByteView nonce, bool encrypt) {
    // The lengths are not checked here: callers must already have verified a 32-byte key and a
    // 12-byte nonce, because only the data pointers are used below. The returned context stays
    // owned by the slot and is valid for one message, until the next get reuses the slot.
    Slot *slot = nullptr;
    for (auto &candidate : slots_) {
      // Direction is part of the match, so a key used for both sealing and opening takes two
      // slots. The comparison takes the same time wherever the bytes differ.
      if (candidate.keyed && candidate.encrypt == encrypt &&
          CRYPTO_memcmp(candidate.key.data(), key.data(), aesGcmKeyLength) == 0) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) {
      // Slots are replaced in turn, regardless of recent use: with eight slots filled, the ninth
      // distinct key and direction overwrites slot 0, the tenth slot 1.
      slot = &slots_[next_];
      next_ = (next_ + 1) % slots_.size();
      // Cleared before the new key is set, so that a failure below cannot leave the slot matching
      // its old key with a half-changed context.
      slot->keyed = false;
      if (!slot->context) {
        slot->context.reset(EVP_CIPHER_CTX_new());
      }
      if (!slot->context || EVP_CipherInit_ex(slot->context.get(), EVP_aes_256_gcm(), nullptr,
                                              key.data(), nullptr, encrypt ? 1 : 0) != 1) {
        return nullptr;
      }
      std::memcpy(slot->key.data(), key.data(), aesGcmKeyLength);
      slot->encrypt = encrypt;
      slot->keyed = true;
    }
    // Null cipher and key keep the existing key schedule; only the nonce changes, which also
    // starts a new message. This runs for fresh and cached slots alike.
    if (EVP_CipherInit_ex(slot->context.get(), nullptr, nullptr, nullptr, nonce.data(),
                          encrypt ? 1 : 0) != 1) {
      slot->keyed = false;
      return nullptr;
    }
    return slot->context.get();
  }

  // After a failure half-way the context's state is unknown: it is keyed afresh next time.
  void forget(EVP_CIPHER_CTX *context) {
    // The allocated context stays in its slot. Only the mark is cleared, so get no longer matches
    // it and sets up the key again in the next slot in turn.
    for (auto &slot : slots_) {
      if (slot.context.get() == context) {
        slot.keyed = false;
      }
    }
  }

private:
  struct Slot {
    CipherContext context;
    std::array<std::uint8_t, aesGcmKeyLength> key{};
    bool encrypt = true;
    bool keyed = false;
  };
  std::array<Slot, 8> slots_{};
  std::size_t next_ = 0;
};

// One cache per thread means no locking, but a context from it must not be handed to another
// thread.
GcmContexts &gcmContexts() {
  thread_local GcmContexts contexts;
  return contexts;
}

// Bumped in a forked child, so that no buffered random byte is used by both processes.
std::atomic<unsigned> forkGeneration{0};

// Serves small requests from a 1024-byte block to save calls to RAND_bytes. With 12-byte requests,
// one block covers 85 of them (1020 bytes); the 86th finds 4 bytes left, drops them and refills.
class PublicRandomBuffer {
public:
  PublicRandomBuffer() {
    // The static local registers the handler once per process, however many threads create a
    // buffer. Only the child handler is given, so the parent's generation and buffer stay as they
    // are.
    static const int registered =
        pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    (void)registered;
  }

  void take(std::span<std::uint8_t> out) {
    // A request larger than the block could never be met from it, so it goes straight to OpenSSL
    // and leaves the buffer untouched.
    if (out.size() > bytes_.size()) {
      if (RAND_bytes(out.data(), intLength(out.size())) != 1) {
        fail("the secure random source failed");
      }
      return;
    }
    // Read once, so the generation recorded after a refill is the one that was compared. In a
    // forked child it differs from generation_, which discards the bytes inherited from the
    // parent.
    const unsigned generation = forkGeneration.load();
    if (generation != generation_ || bytes_.size() - used_ < out.size()) {
      if (RAND_bytes(bytes_.data(), intLength(bytes_.size())) != 1) {
        fail("the secure random source failed");
      }
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    // Bytes handed out are wiped from the buffer, so none can be handed out twice.
    OPENSSL_cleanse(bytes_.data() + used_, out.size());
    used_ += out.size();
  }

private:
  std::array<std::uint8_t, 1024> bytes_{};
  // Starts as fully used, so the first take fills the block; it must equal the size of bytes_.
  std::size_t used_ = 1024;
  unsigned generation_ = 0;
};

} // namespace

void publicRandomBytes(std::span<std::uint8_t> out) {
  thread_local PublicRandomBuffer buffer;
  buffer.take(out);
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  // A zero count skips the call and returns an empty result.
  if (count > 0 && RAND_bytes(out.data(), intLength(count)) != 1) {
    fail("the secure random source failed");
  }
  return out;
}

Bytes sha256(ByteView data) {
  // Sized for the largest digest OpenSSL has, then cut to the 32 bytes actually written.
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
  // Only the key length is an int in this call, so only it needs the range check.
  if (HMAC(EVP_sha256(), pointer(key), intLength(key.size()), pointer(data), data.size(),
           out.data(), &length) == nullptr) {
    fail("HMAC-SHA-256 failed");
  }
  out.resize(length);
  return out;
}

// Runs extract and expand in one step. HKDF allows at most 255 hash blocks, so a length above 255
// * 32 = 8160 bytes ends in CryptoError.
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
  // Room for digest, key, salt, info and the end marker. The entries hold pointers, not copies, so
  // the digest array and the inputs must live until the derive call returns.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(pointer(inputKey)), inputKey.size());
  // An empty salt is left out, which HKDF defines as a salt of 32 zero bytes for SHA-256.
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
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    fail("HKDF-SHA-256 failed");
  }
  return out;
}

namespace {

// The cached sealing context for this key and nonce, checked; throws on a bad key or nonce.
EVP_CIPHER_CTX *sealingContext(ByteView key, ByteView nonce) {
  if (key.size() != aesGcmKeyLength) {
    fail("AES-256-GCM needs a 32-byte key");
  }
  if (nonce.size() != aesGcmNonceLength) {
    fail("AES-GCM needs a 12-byte nonce");
  }
  EVP_CIPHER_CTX *context = gcmContexts().get(key, nonce, true);
  if (context == nullptr) {
    fail("AES-256-GCM set-up failed");
  }
  return context;
}

} // namespace

// Writes the ciphertext and then the tag, so out needs plaintext.size() + 16 bytes: 100 bytes of
// text fill 0 to 99, and the tag 100 to 115. The nonce must never repeat under one key, which
// nothing here checks.
void aes256GcmSealTo(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                     std::uint8_t *out) {
  auto &contexts = gcmContexts();
  EVP_CIPHER_CTX *context = sealingContext(key, nonce);
  int length = 0;
  int written = 0;
  // The order is fixed by GCM: associated data (marked by a null output), then text, then Final,
  // and only then can the tag be read. Empty parts are skipped, and the first failing step stops
  // the chain.
  const bool sealed =
      (associatedData.empty() || EVP_EncryptUpdate(context, nullptr, &length, associatedData.data(),
                                                   intLength(associatedData.size())) == 1) &&
      (plaintext.empty() || (EVP_EncryptUpdate(context, out, &written, plaintext.data(),
                                               intLength(plaintext.size())) == 1)) &&
      EVP_EncryptFinal_ex(context, out + written, &length) == 1 &&
      static_cast<std::size_t>(written + length) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGcmTagLength),
                          out + plaintext.size()) == 1;
  if (!sealed) {
    contexts.forget(context);
    fail("AES-256-GCM failed");
  }
}

// Emits the ciphertext in pieces of up to 12288 bytes and the tag last: 30000 bytes arrive as
// 12288, 12288, 5424 and then 16. The views point into local buffers that are reused, so emit must
// consume them before returning. It must not seal with the same key on this thread either, since
// that would reset the context in use. Pieces may already have been emitted when a later failure
// throws.
void aes256GcmSealPieces(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext,
                         const std::function<void(ByteView)> &emit) {
  auto &contexts = gcmContexts();
  EVP_CIPHER_CTX *context = sealingContext(key, nonce);
  // Pieces small enough to stay in the first-level cache while the caller transforms them.
  std::array<std::uint8_t, 12 * 1024> piece;
  int length = 0;
  bool sealed =
      associatedData.empty() || EVP_EncryptUpdate(context, nullptr, &length, associatedData.data(),
                                                  intLength(associatedData.size())) == 1;
  for (std::size_t at = 0; sealed && at < plaintext.size(); at += piece.size()) {
    const std::size_t size = std::min(piece.size(), plaintext.size() - at);
    int written = 0;
    sealed = EVP_EncryptUpdate(context, piece.data(), &written, plaintext.data() + at,
                               static_cast<int>(size)) == 1 &&
             static_cast<std::size_t>(written) == size;
    if (sealed) {
      emit(ByteView(piece.data(), size));
    }
  }
  std::array<std::uint8_t, aesGcmTagLength> tag{};
  sealed = sealed && EVP_EncryptFinal_ex(context, piece.data(), &length) == 1 && length == 0 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                               tag.data()) == 1;
  if (!sealed) {
    contexts.forget(context);
    fail("AES-256-GCM failed");
  }
  emit(tag);
}

// On a wrong length or a refusal by OpenSSL it returns before context_ is set; update and finish
// answer false for a null context_.
AesGcmOpening::AesGcmOpening(ByteView key, ByteView nonce, ByteView associatedData) {
  if (key.size() != aesGcmKeyLength || nonce.size() != aesGcmNonceLength) {
    return;
  }
  auto &contexts = gcmContexts();
  EVP_CIPHER_CTX *context = contexts.get(key, nonce, false);
  if (context == nullptr) {
    return;
  }
  int length = 0;
  if (!associatedData.empty() && EVP_DecryptUpdate(context, nullptr, &length, associatedData.data(),
                                                   intLength(associatedData.size())) != 1) {
    contexts.forget(context);
    return;
  }
  context_ = context;
}

// Deciphers one piece into out, which needs room for as many bytes as the ciphertext has. The
// plaintext is not yet authenticated: it must not be acted on until finish returns true. A failure
// clears context_, so later calls fail too.
bool AesGcmOpening::update(ByteView ciphertext, std::uint8_t *out) {
  if (context_ == nullptr || ciphertext.empty()) {
    return context_ != nullptr;
  }
  auto *context = static_cast<EVP_CIPHER_CTX *>(context_);
  int written = 0;
  if (EVP_DecryptUpdate(context, out, &written, ciphertext.data(), intLength(ciphertext.size())) !=
          1 ||
      static_cast<std::size_t>(written) != ciphertext.size()) {
    gcmContexts().forget(context);
    context_ = nullptr;
    return false;
  }
  return true;
}

bool AesGcmOpening::finish(ByteView tag) {
  if (context_ == nullptr || tag.size() != aesGcmTagLength) {
    return false;
  }
  auto *context = static_cast<EVP_CIPHER_CTX *>(context_);
  // Cleared first, so an opening can be finished only once and later calls return false.
  context_ = nullptr;
  std::array<std::uint8_t, aesGcmTagLength> expected{};
  std::memcpy(expected.data(), tag.data(), expected.size());
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    gcmContexts().forget(context);
    return false;
  }
  // GCM has no final block to write: Final only checks the tag.
  std::array<std::uint8_t, 16> none{};
  int length = 0;
  // A wrong tag does not call forget: the key schedule is still good, and the next get sets a new
  // nonce.
  return EVP_DecryptFinal_ex(context, none.data(), &length) == 1;
}

Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext) {
  Bytes out(plaintext.size() + aesGcmTagLength);
  aes256GcmSealTo(key, nonce, associatedData, plaintext, out.data());
  return out;
}

// An empty optional means failure; an authenticated empty message comes back as a present, empty
// Bytes.
std::optional<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView associatedData,
                                   ByteView ciphertext, ByteView tag) {
  if (key.size() != aesGcmKeyLength || nonce.size() != aesGcmNonceLength ||
      tag.size() != aesGcmTagLength) {
    return std::nullopt;
  }
  auto &contexts = gcmContexts();
  EVP_CIPHER_CTX *context = contexts.get(key, nonce, false);
  if (context == nullptr) {
    return std::nullopt;
  }
  Bytes out(ciphertext.size());
  std::array<std::uint8_t, aesGcmTagLength> expected{};
  std::memcpy(expected.data(), tag.data(), expected.size());
  int length = 0;
  int written = 0;
  const bool ready =
      (associatedData.empty() || EVP_DecryptUpdate(context, nullptr, &length, associatedData.data(),
                                                   intLength(associatedData.size())) == 1) &&
      (ciphertext.empty() || EVP_DecryptUpdate(context, out.data(), &written, ciphertext.data(),
                                               intLength(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) == 1;
  // Final checks the tag; nothing of the plaintext leaves unless it authenticates.
  if (!ready || EVP_DecryptFinal_ex(context, out.data() + written, &length) != 1) {
    // Only a failed step before Final makes the context doubtful; after a plain tag mismatch it
    // stays cached.
    if (!ready) {
      contexts.forget(context);
    }
    // The unauthenticated plaintext has already been written to out, so it is wiped before the
    // memory is released.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Drawn directly through randomBytes, so the key never sits in the shared block behind
// publicRandomBytes.
Bytes x25519GeneratePrivateKey() { return randomBytes(x25519KeyLength); }

Bytes x25519PublicKey(ByteView privateKey) {
  Key key = x25519Private(privateKey);
  if (!key) {
    fail("an X25519 private key has 32 bytes");
  }
  Bytes out(x25519KeyLength);
  // Passes the capacity in and receives the number of bytes written.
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
  // Combines all bytes without stopping early, so the time taken does not depend on the secret. An
  // all-zero result comes from a peer key of low order.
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
  // Ed25519 does its own hashing, so the digest argument below is null and the whole message is
  // verified in one call. Comparing with 1 matters because OpenSSL can also return negative values
  // for errors.
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MessageDigestContextFree> context(EVP_MD_CTX_new());
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), pointer(message),
                          message.size()) == 1;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  // Unequal lengths return at once, so only the contents are compared in constant time, not the
  // lengths.
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace kestro::crypto
