#include "connector_kit/dispatch/DispatcherServices.hpp"

namespace kestro {

Awaitable<bool> ConnectorRestarting::isControllingConnector(ConnectorRef) { co_return false; }

} // namespace kestro
