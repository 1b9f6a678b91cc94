#include "connectors/dsh/DshPaths.hpp"

#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/dsh/DshInstallation.hpp"

namespace kestro::dsh {

std::filesystem::path DshPaths::defaultHome() {
  return std::filesystem::path(AgentBinary::Context::current().home) / ".dsh";
}

std::filesystem::path DshPaths::defaultNpxRoot() {
  return std::filesystem::path(AgentBinary::Context::current().home) / ".npm" / "_npx";
}

std::optional<std::filesystem::path>
DshPaths::projectionCacheFile(std::string_view sessionId) const {
  if (!isSafeSessionId(sessionId)) {
    return std::nullopt;
  }
  return projectionCacheDirectory() / (std::string(sessionId) + ".json");
}

bool DshPaths::hasSessionsDirectory(const FileSystemAccess &files) const {
  return files.kind(sessionsDirectory().string()) == EntryKind::directory;
}

bool DshPaths::isInstalled(const std::optional<DshInstallation> &installation,
                           const FileSystemAccess &files) const {
  return installation.has_value() || hasSessionsDirectory(files);
}

bool isSafeSessionId(std::string_view sessionId) {
  return !sessionId.empty() && sessionId != "." && sessionId != ".." &&
         sessionId.find('/') == std::string_view::npos &&
         sessionId.find('\0') == std::string_view::npos;
}

} // namespace kestro::dsh
