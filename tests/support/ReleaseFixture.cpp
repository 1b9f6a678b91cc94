/*
 * Makes signed release material for tests: OpenSSL generates the key and signs, and the system's
 * tar packs files laid out in a temporary folder. The public key and the signatures leave as text
 * through `standardBase64`, while an archive is returned as its raw bytes. A failing key,
 * signature or tar run throws, so a test stops at the cause.
 */
#include "support/ReleaseFixture.hpp"

#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>

#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

TestSigningKey::TestSigningKey() {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) {
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  // Copies of this object share the one key, and the last of them frees it.
  key_ = std::shared_ptr<void>(key, [](void *k) { EVP_PKEY_free(static_cast<EVP_PKEY *>(k)); });
}

std::string TestSigningKey::publicKeyBase64() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(key_.get()), raw, &length) != 1) {
    throw std::runtime_error("cannot read the public key");
  }
  return standardBase64({reinterpret_cast<const char *>(raw), length});
}

std::string TestSigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
  // call. The null check comes first and keeps a failed allocation from reaching OpenSSL.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                         static_cast<EVP_PKEY *>(key_.get())) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char *>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return standardBase64({reinterpret_cast<const char *>(signature), length});
}

std::string standardBase64(std::string_view bytes) {
  // Three bytes become four characters, rounded up: 32 bytes need 44. The extra one holds the NUL
  // that EVP_EncodeBlock adds and does not count.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                     reinterpret_cast<const unsigned char *>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string makeTarArchive(const std::vector<ArchiveFile> &files) {
  TempDir folder("kestro-archive");
  std::vector<std::string> command = {"tar", "-czf", (folder / "archive.tar.gz").string(), "-C",
                                      (folder / "content").string()};
  for (const auto &file : files) {
    if (!file.linkTarget.empty()) {
      // A link may come before any regular file, so the folder has to be made here. The target
      // need not exist, as tar stores the link itself.
      std::filesystem::create_directories(folder / "content");
      std::filesystem::create_symlink(file.linkTarget, folder / "content" / file.name);
      command.push_back(file.name);
      continue;
    }
    const auto path = folder.write(std::filesystem::path("content") / file.name, file.content);
    if (file.executable) {
      // Replaces the mode with 0750, which tar records in the entry.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    }
    command.push_back(file.name);
  }
  const ProgramResult packed = runProgram(command);
  if (packed.exitCode != 0) {
    throw std::runtime_error("tar failed: " + packed.output);
  }
  return readFile(folder / "archive.tar.gz");
}

} // namespace kestro::testing
