#pragma once

// The session connectors and observers as this computer assembles them for the host: the Pi and
// Hermes connectors over the programs found on this computer, the sources their session
// observers read, and the Codex observer over the host's Codex home.

#include <memory>
#include <string>

#include "agent_core/host/AgentHostDependencies.hpp"

namespace kestro {

// Makes the Pi or Hermes connector; none for any other source.
std::shared_ptr<HostSessionConnector> makeSessionHostConnector(TaskSource source,
                                                               SessionConnectorSettings settings);
// What the Pi or Hermes observer reads under `home`, dated by `clock`: one Pi source kept for
// the observer's life (it caches parsed files), a fresh Hermes source per read; none for any
// other source.
SessionObserver::Provider makeSessionHostSource(TaskSource source, std::string home,
                                                std::shared_ptr<Clock> clock);
// The Codex observer over the Codex home the settings name.
std::shared_ptr<HostCodexObserver> makeCodexHostObserver(CodexObserverSettings settings);

// Fills the makers above into the host's dependencies; the sources are dated by `clock`.
void installSessionHostSide(AgentHostDependencies &dependencies, std::shared_ptr<Clock> clock);

} // namespace kestro
