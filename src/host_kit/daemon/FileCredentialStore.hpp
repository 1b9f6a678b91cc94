#pragma once

// The relay credentials of this computer in one file, "credentials.dat" in the host's folder,
// sealed with AES-256-GCM under a per-user random key that lives apart from the data
// ("${XDG_CONFIG_HOME:-~/.config}/kestro/credentials.key", 0600 in a 0700 folder). A copy of the
// data folder alone (a backup, another account) therefore does not give the token away. There is
// no built-in key: the key is made on the first save.
//
// File layout: "KCRED1", a 12-byte nonce, the ciphertext and the 16-byte tag; the magic is the
// associated data. The plaintext is the JSON form of RelayCredentials. Both files are written
// atomically with mode 0600.

#include <filesystem>

#include "agent_core/relay/CredentialStore.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class FileCredentialStore final : public CredentialStore {
public:
  static constexpr std::string_view magic = "KCRED1";

  FileCredentialStore(std::filesystem::path fileURL, std::filesystem::path keyURL);

  // The key file of the user: "kestro/credentials.key" under XDG_CONFIG_HOME when that holds an
  // absolute path, else under <home>/.config.
  static std::filesystem::path defaultKeyFile(const Environment &environment,
                                              const std::filesystem::path &home);

  // No file: unpaired. A file that cannot be read, opened with the key or decoded: failed, with
  // the user's text ("读不了 …", "… 解不开…", "… 已损坏：…"). Nothing is changed either way.
  CredentialLoad load() override;
  // Replaces the file; makes the key first when there is none. Throws when either cannot be
  // written; the old file then stays.
  void save(const RelayCredentials &credentials) override;
  // Removes the file (not the key). Throws an Error with the user's text when it stays: the next
  // start would be paired again.
  void remove() override;

  const std::filesystem::path &fileURL() const { return fileURL_; }
  const std::filesystem::path &keyURL() const { return keyURL_; }

private:
  std::filesystem::path fileURL_;
  std::filesystem::path keyURL_;
};

} // namespace kestro
