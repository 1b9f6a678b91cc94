#pragma once

// The Hermes family's side of the host's supervision: the Hermes connector over the program
// found on this computer, and what its session observer reads.

#include <memory>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/roles/HostSessionConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "connector_kit/store/SessionObserver.hpp"

namespace kestro {

// Hermes's folder under the user's home.
HermesPaths hermesHostPaths(const std::string &home);
// Makes the Hermes connector; never fails.
std::shared_ptr<HostSessionConnector> makeHermesHostConnector(SessionConnectorSettings settings);
// What the Hermes observer reads under `home`, dated by `clock`: a fresh source for every read.
SessionObserver::Provider makeHermesHostSource(std::string home, std::shared_ptr<Clock> clock);

} // namespace kestro
