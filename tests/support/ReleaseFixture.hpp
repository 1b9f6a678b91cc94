#pragma once

// What a test needs to play the release publisher: a throwaway Ed25519 key pair made at test
// time, and release archives packed with the system's tar.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

class TestSigningKey {
public:
  // A fresh key pair; the private half never leaves this object.
  TestSigningKey();

  // The public half: 32 bytes in padded standard base64.
  std::string publicKeyBase64() const;
  // The Ed25519 signature of `message` in padded standard base64.
  std::string sign(std::string_view message) const;

private:
  std::shared_ptr<void> key_;
};

// Padded standard base64.
std::string standardBase64(std::string_view bytes);

struct ArchiveFile {
  std::string name;
  std::string content;
  bool executable = false;
  // When set, the entry is a symbolic link to this path instead of a file.
  std::string linkTarget = {};
};

// A gzip-compressed tar archive whose top level holds exactly these files. Throws when tar
// fails.
std::string makeTarArchive(const std::vector<ArchiveFile> &files);

} // namespace kestro::testing
