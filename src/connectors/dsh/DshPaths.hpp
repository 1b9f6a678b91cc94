#pragma once

// Where the DeepSeek harness keeps its files, and the checks on a session id that becomes part
// of a path there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/dsh/DshVersion.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystemAccess.hpp"

namespace kestro::dsh {

struct DshInstallation;

struct DshPaths {
  std::filesystem::path home;

  static constexpr std::string_view agentId = "dsh";
  static constexpr std::string_view displayName = "DeepSeek Harness";
  static constexpr std::string_view npmPackage = "@deepseek-ai/dsh";
  // The oldest node whose standard library can decompress Zstandard.
  static DshVersion minimumNodeVersion() { return DshVersion{22, 15, 0, {}}; }

  static std::filesystem::path defaultHome();    // ~/.dsh
  static std::filesystem::path defaultNpxRoot(); // ~/.npm/_npx
  // Desktop application bundles exist only where that application ships; none here.
  static std::vector<std::filesystem::path> defaultDesktopBundles() { return {}; }

  std::filesystem::path sessionsDirectory() const { return home / "sessions"; }
  std::filesystem::path projectionCacheDirectory() const {
    return home / "storages" / "session_projcache" / "sessions";
  }
  // "<id>.json" in the projection cache folder; none for an id that is not one safe path segment.
  std::optional<std::filesystem::path> projectionCacheFile(std::string_view sessionId) const;
  std::filesystem::path credentialsFile() const { return home / ".credentials.yaml"; }
  // What the harness processes started by the host get: DSH_HOME set to the home.
  Environment environment() const { return {{"DSH_HOME", home.string()}}; }

  bool hasSessionsDirectory(const FileSystemAccess &files = FileSystemAccess::live()) const;
  // True with an installation; otherwise whether the sessions folder exists.
  bool isInstalled(const std::optional<DshInstallation> &installation,
                   const FileSystemAccess &files = FileSystemAccess::live()) const;

  bool operator==(const DshPaths &) const = default;
};

// A session id may name a file or folder: it must be one non-empty path segment without "/" or
// NUL, and neither "." nor "..".
bool isSafeSessionId(std::string_view sessionId);

} // namespace kestro::dsh
