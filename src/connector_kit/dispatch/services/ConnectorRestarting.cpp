#include "connector_kit/dispatch/services/ConnectorRestarting.hpp"

namespace kestro {

Awaitable<bool> ConnectorRestarting::isControllingConnector(ConnectorRef) { co_return false; }

} // namespace kestro
