#pragma once

// How a downloaded release archive is checked before anything is installed: its SHA-256 digest
// against the manifest, and its Ed25519 signature against the release key. The key's public half
// is a build setting (KESTRO_RELEASE_PUBLIC_KEY); tests pass a key of their own.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/sealing/Crypto.hpp"

namespace kestro {

namespace LinuxReleaseSigning {

// The built-in public key: 32 bytes as 44 characters of padded standard base64.
std::string_view publicKeyBase64();

// Padded standard base64 ("A–Z a–z 0–9 + /", length a multiple of 4, at most two "=" at the
// end); nothing for any other text, white space and line breaks included.
std::optional<Bytes> decodeBase64(std::string_view text);

// True only when `signature` decodes (as above) to exactly 64 bytes, `publicKey` is 32 bytes
// and the signature verifies over the whole archive.
bool verify(crypto::ByteView archive, std::string_view signature, crypto::ByteView publicKey);

} // namespace LinuxReleaseSigning

namespace SHA256Hex {
// 64 lower-case hexadecimal characters.
std::string digest(crypto::ByteView bytes);
} // namespace SHA256Hex

} // namespace kestro
