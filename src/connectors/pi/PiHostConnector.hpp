#pragma once

// The Pi family's side of the host's supervision: the Pi connector over the program found on
// this computer, and what its session observer reads.

#include <memory>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connector_kit/roles/HostSessionConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "connector_kit/store/SessionObserver.hpp"

namespace kestro {

// Pi's folder under the user's home.
PiPaths piHostPaths(const std::string &home);
// Makes the Pi connector; never fails.
std::shared_ptr<HostSessionConnector> makePiHostConnector(SessionConnectorSettings settings);
// What the Pi observer reads under `home`, dated by `clock`: one source kept for the observer's
// life, since it caches parsed session files.
SessionObserver::Provider makePiHostSource(std::string home, std::shared_ptr<Clock> clock);

} // namespace kestro
