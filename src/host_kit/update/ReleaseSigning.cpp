#include "host_kit/update/ReleaseSigning.hpp"

#include "util/BuildConfig.hpp"

namespace kestro {

std::string_view LinuxReleaseSigning::publicKeyBase64() { return build::releasePublicKey; }

std::optional<Bytes> LinuxReleaseSigning::decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  Bytes bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    int sextet = -1;
    if (c >= 'A' && c <= 'Z') {
      sextet = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      sextet = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      sextet = c - '0' + 52;
    } else if (c == '+') {
      sextet = 62;
    } else if (c == '/') {
      sextet = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

bool LinuxReleaseSigning::verify(crypto::ByteView archive, std::string_view signature,
                                 crypto::ByteView publicKey) {
  const std::optional<Bytes> decoded = decodeBase64(signature);
  if (!decoded || decoded->size() != 64 || publicKey.size() != 32) {
    return false;
  }
  return crypto::ed25519Verify(publicKey, archive, *decoded);
}

std::string SHA256Hex::digest(crypto::ByteView bytes) { return crypto::hex(crypto::sha256(bytes)); }

} // namespace kestro
