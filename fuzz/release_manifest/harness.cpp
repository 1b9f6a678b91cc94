// The release manifest and the check of an archive's signature. The first byte picks the mode:
//   0  the input is the manifest: it decodes or is refused, and no signature it names verifies
//      an archive it was not made for;
//   1  the input is an archive, signed with a fixed key and named in a manifest built around it:
//      the manifest decodes to it, the signature verifies, and fails for any other archive;
//   2  the input is the signature text of a fixed archive: it verifies only when it decodes to
//      the archive's true signature.
// Version texts met on the way are compared both ways: never each newer than the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "fuzz/FuzzSupport.hpp"
#include "host_kit/update/ReleaseManifest.hpp"
#include "host_kit/update/ReleaseSigning.hpp"
#include "host_kit/update/Updater.hpp"
#include "util/Base64.hpp"

namespace {

using namespace kestro;

struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;
  Bytes publicKey;

  SigningKey() {
    static constexpr std::array<std::uint8_t, 32> seed{5, 4, 3, 2, 1};
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
              EVP_PKEY_free);
    std::size_t length = 32;
    publicKey.resize(length);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1) {
      fuzz::fail();
    }
  }

  Bytes sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    Bytes signature(64);
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1) {
      fuzz::fail();
    }
    return signature;
  }
};

const SigningKey &signingKey() {
  static const SigningKey key;
  return key;
}

std::string base64(const Bytes &bytes) {
  return Base64::encode(
      std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

void compareVersions(std::string_view a, std::string_view b) {
  if (Updater::isNewer(a, a) || (Updater::isNewer(a, b) && Updater::isNewer(b, a))) {
    fuzz::fail();
  }
}

void checkRelease(const std::optional<LinuxRelease> &release, std::string_view archive) {
  if (!release) {
    return;
  }
  compareVersions(release->version.value_or(""), "1.0.0");
  if (!release->artifacts) {
    return;
  }
  for (const auto &[architecture, artifact] : *release->artifacts) {
    if (artifact.signature &&
        LinuxReleaseSigning::verify(crypto::bytesOf(archive), *artifact.signature,
                                    signingKey().publicKey)) {
      fuzz::fail();
    }
  }
}

void readManifest(std::string_view text) {
  std::optional<ReleaseManifest> manifest;
  try {
    manifest.emplace(ReleaseManifest::decode(text));
  } catch (const DecodingError &) {
    return;
  }
  checkRelease(manifest->linuxEntry, text);
  checkRelease(manifest->windowsEntry, text);
  if (manifest->linuxEntry && manifest->windowsEntry) {
    compareVersions(manifest->linuxEntry->version.value_or(""),
                    manifest->windowsEntry->version.value_or(""));
  }
}

void signArchive(std::string_view archive) {
  const std::string signature = base64(signingKey().sign(archive));
  const std::string digest = SHA256Hex::digest(crypto::bytesOf(archive));
  const Json document = {{"linux",
                          {{"available", true},
                           {"version", "2.0.0"},
                           {"artifacts",
                            {{"x86_64",
                              {{"file", "kestro.tar.gz"},
                               {"size", static_cast<std::int64_t>(archive.size())},
                               {"sha256", digest},
                               {"signature", signature}}}}}}}};
  const ReleaseManifest manifest = ReleaseManifest::decode(ProtocolJSON::encode(document));
  const auto &artifact = manifest.linuxEntry.value().artifacts.value().at("x86_64");
  if (artifact.sha256 != digest || artifact.signature != signature ||
      !LinuxReleaseSigning::verify(crypto::bytesOf(archive), signature, signingKey().publicKey)) {
    fuzz::fail();
  }
  std::string other(archive);
  other.push_back('\0');
  Bytes otherKey = signingKey().publicKey;
  otherKey[0] ^= 1;
  if (LinuxReleaseSigning::verify(crypto::bytesOf(other), signature, signingKey().publicKey) ||
      LinuxReleaseSigning::verify(crypto::bytesOf(archive), signature, otherKey)) {
    fuzz::fail();
  }
}

void checkSignatureText(std::string_view text) {
  static constexpr std::string_view archive = "kestro archive";
  static const Bytes truth = signingKey().sign(archive);
  if (LinuxReleaseSigning::verify(crypto::bytesOf(archive), text, signingKey().publicKey) &&
      LinuxReleaseSigning::decodeBase64(text) != truth) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(release_manifest) {
  const fuzz::Input input(data, size);
  switch (input.selector % 3) {
  case 0:
    readManifest(input.rest);
    break;
  case 1:
    signArchive(input.rest);
    break;
  default:
    checkSignatureText(input.rest);
    break;
  }
  return 0;
}
