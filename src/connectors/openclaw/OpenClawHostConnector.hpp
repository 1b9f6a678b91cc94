#pragma once

// The OpenClaw family's side of the host's supervision: the gateway connector, its configuration
// from "<home>/.openclaw/openclaw.json" and the process environment, its health reported into
// the connector registry, and its transcript reader.

#include <memory>

#include "connector_kit/roles/HostOpenClawConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"

namespace kestro {

// Makes the connector from what the host's supervision hands its makers: health goes to the
// registry and, when it changed there, to the host's refresh.
std::shared_ptr<HostOpenClawConnector> makeOpenClawHostConnector(SessionConnectorSettings settings);

} // namespace kestro
