#pragma once

// The host's ACP side as this computer assembles it: the session archive, the hub with its
// connector factory, and discovery over the user's manifest folder and the built-in registry
// table.

#include <memory>

#include "connector_kit/roles/HostAcpSide.hpp"

namespace kestro {

// Makes the ACP side for the host on the daemon's clock; never fails.
std::shared_ptr<HostAcpSide> makeAcpHostSide(AcpSideSettings settings,
                                             std::shared_ptr<Clock> clock);

} // namespace kestro
