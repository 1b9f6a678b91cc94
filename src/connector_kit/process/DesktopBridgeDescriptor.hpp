#pragma once

// The record a desktop app's bridge publishes in "connection.json" of a private folder, so that
// the host reaches the app's own server: its loopback port, the bearer token it expects and the
// processes it belongs to. Readers accept it only from an owner-only folder and an owner-only
// regular file (never through a link), with a port in 1…65535 and a token of at least 32
// characters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

struct DesktopBridgeDescriptor {
  std::int64_t port = 0;
  std::string token;
  std::int32_t pid = 0;
  std::int32_t parentPID = 0;
  std::string instance; // a UUID, unique per bridge run

  static constexpr const char *fileName = "connection.json";

  // The accepted descriptor in `directory`, or nothing; never fails.
  static std::optional<DesktopBridgeDescriptor> read(const std::filesystem::path &directory);

  // Writes this descriptor into `directory` (created owner-only with its parents when missing)
  // atomically as an owner-only file. Throws when the folder is open to others or the write fails.
  void publish(const std::filesystem::path &directory) const;

  // Deletes the descriptor in `directory` only when it is readable and names `instance`: a
  // descriptor of another bridge run stays. Never fails.
  static void removeIfOwned(const std::filesystem::path &directory, const std::string &instance);

  Json toJSON() const;
  // All five keys are required.
  static DesktopBridgeDescriptor fromJSON(const JSONReader &reader);

  bool operator==(const DesktopBridgeDescriptor &) const = default;
};

} // namespace kestro
