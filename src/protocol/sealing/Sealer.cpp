#include "protocol/sealing/Sealer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <openssl/crypto.h>

#include "protocol/sealing/Crypto.hpp"

namespace kestro {

Sealer::Sealer(std::span<const std::uint8_t> key, NonceSource nonce) : nonce_(std::move(nonce)) {
  if (key.size() != key_.size()) {
    throw SealingError::badKey();
  }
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
  crypto::aes256GcmSealTo(key_, nonce, crypto::bytesOf(aad), data,
                          blob.data() + 1 + Sealed::nonceLength);
  return blob;
}

Bytes Sealer::openRaw(std::span<const std::uint8_t> blob, std::string_view aad) const {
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

std::string &Sealer::plaintextBuffer() {
  thread_local std::string text;
  return text;
}

void Sealer::releasePlaintextBuffer(std::string &text) {
  { const Wipe wipe(reinterpret_cast<std::uint8_t *>(text.data()), text.size()); }
  text.clear();
  if (text.capacity() > keptPlaintextCapacity) {
    std::string().swap(text);
  }
}

namespace {

// The base64url text of bytes given in pieces, appended to a string that has room for all of
// it. The characters are made in a small buffer first, so the string's memory is written once
// rather than zero-filled and then written.
class TextAppender {
public:
  explicit TextAppender(std::string &out) : out_(out) {}

  void add(crypto::ByteView bytes) {
    while (heldCount_ != 0 && heldCount_ < held_.size() && !bytes.empty()) {
      held_[heldCount_++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (heldCount_ == held_.size()) {
      write(held_);
      heldCount_ = 0;
    }
    while (heldCount_ == 0 && bytes.size() >= 3) {
      const std::size_t whole = std::min(bytes.size() / 3 * 3, chunkBytes);
      write(bytes.first(whole));
      bytes = bytes.subspan(whole);
    }
    for (const std::uint8_t byte : bytes) {
      held_[heldCount_++] = byte;
    }
  }

  // Writes the last, partial group.
  void finish() {
    write(crypto::ByteView(held_.data(), heldCount_));
    heldCount_ = 0;
  }

private:
  static constexpr std::size_t chunkBytes = 12 * 1024;

  void write(crypto::ByteView bytes) {
    Base64URL::Encoder encoder(characters_.data());
    encoder.add(bytes);
    encoder.finish();
    out_.append(characters_.data(), Base64URL::encodedLength(bytes.size()));
  }

  std::string &out_;
  std::array<char, chunkBytes / 3 * 4> characters_;
  std::array<std::uint8_t, 3> held_{};
  std::size_t heldCount_ = 0;
};

} // namespace

// The text is written in one pass as the cipher makes the blob: no blob in between.
Sealed Sealer::seal(std::span<const std::uint8_t> data, std::string_view aad) const {
  const Bytes nonce = nonce_(aad);
  if (nonce.size() != Sealed::nonceLength) {
    throw crypto::CryptoError("AES-GCM needs a 12-byte nonce");
  }
  Sealed sealed;
  sealed.text.reserve(Base64URL::encodedLength(Sealed::minimumBlobLength + data.size()));
  TextAppender text(sealed.text);
  std::array<std::uint8_t, 1 + Sealed::nonceLength> header{Sealed::formatVersion};
  std::copy(nonce.begin(), nonce.end(), header.begin() + 1);
  text.add(header);
  crypto::aes256GcmSealPieces(key_, nonce, crypto::bytesOf(aad), data,
                              [&text](crypto::ByteView piece) { text.add(piece); });
  text.finish();
  return sealed;
}

Sealed Sealer::seal(std::string_view data, std::string_view aad) const {
  return seal(crypto::bytesOf(data), aad);
}

// The text is decoded a slice at a time straight into the cipher: no blob in between. The
// errors are those of decoding the whole text first and then opening the blob.
Bytes Sealer::open(const Sealed &sealed, std::string_view aad) const {
  Bytes plaintext(plaintextLength(sealed.text));
  openInto(sealed.text, aad, plaintext.data());
  return plaintext;
}

Sealer::Wipe::~Wipe() {
  // A plain fill the compiler must keep: the bytes are read after this point as far as it knows.
  std::memset(bytes, 0, size);
  asm volatile("" : : "r"(bytes) : "memory");
}

std::size_t Sealer::plaintextLength(std::string_view text) {
  const auto body = Base64URL::body(text);
  if (!body || Base64URL::decodedLength(*body) < Sealed::minimumBlobLength) {
    return 0;
  }
  return Base64URL::decodedLength(*body) - Sealed::minimumBlobLength;
}

void Sealer::openInto(std::string_view text, std::string_view aad, std::uint8_t *plaintext) const {
  std::uint8_t version = 0;
  switch (openIntoIfItOpens(text, aad, plaintext, version)) {
  case Opening::opened:
    return;
  case Opening::malformed:
    throw SealingError::malformed();
  case Opening::unsupportedVersion:
    throw SealingError::unsupportedVersion(version);
  case Opening::cannotOpen:
    break;
  }
  throw SealingError::cannotOpen();
}

Sealer::Opening Sealer::openIntoIfItOpens(std::string_view text, std::string_view aad,
                                          std::uint8_t *plaintext, std::uint8_t &version) const {
  const auto body = Base64URL::body(text);
  if (!body || Base64URL::decodedLength(*body) < Sealed::minimumBlobLength) {
    return Opening::malformed;
  }
  const std::size_t blobLength = Base64URL::decodedLength(*body);
  const std::size_t ciphertextEnd = blobLength - Sealed::tagLength;
  const std::size_t plaintextLength = blobLength - Sealed::minimumBlobLength;

  // The version and nonce come first: 13 bytes, within the first 20 characters (15 bytes).
  constexpr std::size_t headerCharacters = 20;
  constexpr std::size_t headerBytes = 15;
  constexpr std::size_t headerLength = 1 + Sealed::nonceLength;
  // A slice of bytes decodes from more characters than it holds, so plaintext written over the
  // text never reaches characters not yet decoded.
  std::array<std::uint8_t, 16 * 1024 * 3 / 4> slice;
  std::array<std::uint8_t, Sealed::tagLength> tag{};
  bool wellFormed = Base64URL::decodeSlice(body->substr(0, headerCharacters), slice.data());
  version = slice[0];
  const bool versionKnown = version == Sealed::formatVersion;
  std::optional<crypto::AesGcmOpening> opening;
  if (wellFormed && versionKnown) {
    opening.emplace(key_, std::span<const std::uint8_t>(slice.data() + 1, Sealed::nonceLength),
                    crypto::bytesOf(aad));
  }
  bool opened = true;
  // Routes the bytes of the blob from `at` on to the cipher and the tag.
  auto take = [&](const std::uint8_t *bytes, std::size_t count, std::size_t at) {
    const std::size_t end = at + count;
    if (at < ciphertextEnd && opening) {
      const std::size_t first = std::max(at, headerLength);
      const std::size_t last = std::min(end, ciphertextEnd);
      if (first < last) {
        opened = opening->update(std::span<const std::uint8_t>(bytes + (first - at), last - first),
                                 plaintext + (first - headerLength)) &&
                 opened;
      }
    }
    for (std::size_t i = std::max(at, ciphertextEnd); i < end; ++i) {
      tag[i - ciphertextEnd] = bytes[i - at];
    }
  };
  if (wellFormed) {
    take(slice.data(), headerBytes, 0);
  }
  for (std::size_t from = headerCharacters; wellFormed && from < body->size();
       from += slice.size() / 3 * 4) {
    const auto characters = body->substr(from, slice.size() / 3 * 4);
    wellFormed = Base64URL::decodeSlice(characters, slice.data());
    if (wellFormed) {
      take(slice.data(), Base64URL::decodedLength(characters), from / 4 * 3);
    }
  }
  if (!wellFormed || !versionKnown || !opened || !opening->finish(tag)) {
    OPENSSL_cleanse(plaintext, plaintextLength);
    if (!wellFormed) {
      return Opening::malformed;
    }
    if (!versionKnown) {
      return Opening::unsupportedVersion;
    }
    return Opening::cannotOpen;
  }
  return Opening::opened;
}

} // namespace kestro
