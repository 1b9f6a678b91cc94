#pragma once

// The Codex family's side of the host's supervision: the Codex connector over one app-server
// client, how it reaches Codex, and the Codex session observer, made as the roles the
// supervision calls.

#include <filesystem>
#include <memory>
#include <optional>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "connector_kit/roles/HostCodexConnector.hpp"
#include "connector_kit/roles/HostCodexObserver.hpp"

namespace kestro {

// A Codex connector over one app-server client reached through the settings' launcher.
std::shared_ptr<HostCodexConnector> makeCodexHostConnector(CodexConnectorSettings settings);
// How the Codex connector reaches Codex: the desktop app's app-server through the bridge a
// descriptor names, else `codex app-server` of the Codex program found on this computer with
// CODEX_HOME set to `codexHome`; none when Codex is not installed. Either runs on `clock`.
std::shared_ptr<const AgentProcessLauncher>
makeCodexLauncher(std::optional<DesktopBridgeDescriptor> bridge, std::filesystem::path codexHome,
                  std::shared_ptr<Clock> clock);
// The Codex observer over the Codex home the settings name, looked at before every read.
std::shared_ptr<HostCodexObserver> makeCodexHostObserver(CodexObserverSettings settings);

} // namespace kestro
