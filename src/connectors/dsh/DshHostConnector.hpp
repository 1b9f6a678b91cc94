#pragma once

// The harness family's side of the host's supervision: the connector over the harness home the
// host names, the installation the shared probe finds, loopback HTTP and WebSocket transports,
// this user's process listing, and health reported into the connector registry.

#include <memory>

#include "connector_kit/roles/HostDshConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"

namespace kestro {

// Makes the connector from what the host's supervision hands its makers; none without a harness
// home.
std::shared_ptr<HostDshConnector> makeDshHostConnector(SessionConnectorSettings settings);

} // namespace kestro
