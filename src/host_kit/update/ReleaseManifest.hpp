#pragma once

// The release manifest "release.json" published below the download base: one release object per
// system, each naming its archives per processor architecture with their size, SHA-256 digest
// and Ed25519 signature. Keys not listed here are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

// One system's release.
struct LinuxRelease {
  struct Artifact {
    // The archive's file name below "downloads/<system>/".
    std::string file;
    // The archive's size in bytes: the progress line and the download's cap.
    std::int64_t size = 0;
    // SHA-256 of the archive in hexadecimal, either letter case.
    std::string sha256;
    // Ed25519 signature of the whole archive, 64 bytes in padded standard base64.
    std::optional<std::string> signature;

    static Artifact fromJSON(const JSONReader &reader);
    bool operator==(const Artifact &) const = default;
  };

  bool available = false;
  // Shown when no release is available.
  std::optional<std::string> note;
  // Dotted numbers with an optional "-" suffix.
  std::optional<std::string> version;
  // Architecture name ("x86_64", "aarch64") to archive.
  std::optional<std::map<std::string, Artifact>> artifacts;

  static LinuxRelease fromJSON(const JSONReader &reader);
  bool operator==(const LinuxRelease &) const = default;
};

struct ReleaseManifest {
  // The "linux" entry, the one this program reads.
  std::optional<LinuxRelease> linuxEntry;
  // The "windows" entry, decoded and not used.
  std::optional<LinuxRelease> windowsEntry;

  static ReleaseManifest fromJSON(const JSONReader &reader);
  // Parses and decodes the manifest's text. Throws DecodingError.
  static ReleaseManifest decode(std::string_view text);
};

} // namespace kestro
