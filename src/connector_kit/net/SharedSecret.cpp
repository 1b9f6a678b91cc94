/*
 * Makes the secret as hex text, compares secrets without revealing where they differ, and formats
 * the curl file.
 */
#include "connector_kit/net/SharedSecret.hpp"

#include <array>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "util/Hex.hpp"

namespace kestro {

std::string SharedSecret::makeSecret() {
  std::array<unsigned char, 32> bytes{};
  // `bytes` starts as zeros, so going on after a failure would give a predictable secret.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return hex(bytes);
}

bool SharedSecret::constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // OpenSSL's comparison visits every byte whatever they hold.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The secret is quoted but not escaped, which suits the hex text of `makeSecret`.
std::string SharedSecret::fileText(std::string_view secret) {
  std::string text = "header = \"";
  text += headerName;
  text += ": ";
  text += secret;
  text += "\"\n";
  return text;
}

} // namespace kestro
