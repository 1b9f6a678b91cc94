#pragma once

// The ACP family's side of the host's supervision: the session archive, the hub with its
// connector factory (ACP agents and OpenCode), the reverse link running agents offer their
// sessions on, and discovery over the user's manifest folder and the built-in registry table.

#include <memory>

#include "async/Clock.hpp"
#include "connector_kit/roles/HostAcpSide.hpp"

namespace kestro {

// Makes the ACP side for the host on `clock`; never fails.
std::shared_ptr<HostAcpSide> makeAcpHostSide(AcpSideSettings settings,
                                             std::shared_ptr<Clock> clock);

} // namespace kestro
