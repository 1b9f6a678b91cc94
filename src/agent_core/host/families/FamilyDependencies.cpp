/*
 * Derives the families' file locations from the support folder and the user's home and wires the
 * desktop bridge callbacks to their real implementations, setting no maker itself.
 */
#include "agent_core/host/families/FamilyDependencies.hpp"

#include "platform/PlatformPath.hpp"
#include "platform/PlatformProcess.hpp"

namespace kestro {

FamilyDependencies FamilyDependencies::defaults(const std::filesystem::path &support,
                                                const std::string &home) {
  FamilyDependencies made;
  made.acp.sessionsURL = support / "acp-sessions.json";
  made.acp.manifestDirectory = std::filesystem::path(home) / ".kestro" / "agents";
  made.acp.socketPath = PlatformPath::join(home, ".kestro/run/acp.sock");
  made.sessions.dshHome = std::filesystem::path(home) / ".dsh";
  made.sessions.dshSessionsURL = support / "dsh-sessions.json";
  // The desktop bridge publishes its descriptor into the support folder.
  const std::filesystem::path bridgeFolder = support / "codex-desktop-bridge";
  // The folder is captured by value because the callback outlives this call. The descriptor is
  // read at each invocation, so one published after the host started is still found.
  made.codex.bridgeDescriptor = [bridgeFolder] {
    return DesktopBridgeDescriptor::read(bridgeFolder);
  };
  made.codex.bridgeReady = [](DesktopBridgeDescriptor descriptor, std::shared_ptr<Clock> clock) {
    return CodexFamily::probeBridge(std::move(descriptor), std::move(clock));
  };
  made.codex.processExists = [](std::int32_t pid) { return PlatformProcess::exists(pid); };
  return made;
}

} // namespace kestro
