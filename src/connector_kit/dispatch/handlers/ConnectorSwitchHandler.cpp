// setConnectorEnabled: the store switches the connector on or off and answers with its own
// result. Refused as busy, without waiting, while the same connector is being switched or
// restarted here or the host is starting or stopping it; two different connectors switch side by
// side.

#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"

namespace kestro::dispatch {

namespace {

CommandResult busySwitch(const DispatchContext &context, const Command &command) {
  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  result.error = busyConnectorText;
  result.finishedAt = context.nowText();
  return result;
}

} // namespace

Awaitable<CommandResult> handleSetConnectorEnabled(std::shared_ptr<DispatchContext> context,
                                                   Command command) {
  if (!command.setConnectorEnabled) {
    co_return context->store->handle(command).result;
  }
  const ConnectorRef ref = command.setConnectorEnabled->ref();
  // Taken before the first wait, so two switches of one connector never both go ahead.
  if (!context->restartingConnectors.insert(ref).second) {
    co_return busySwitch(*context, command);
  }
  if (auto restarter = context->restarter) {
    bool controlling = co_await restarter->isControllingConnector(ref);
    if (controlling) {
      context->restartingConnectors.erase(ref);
      co_return busySwitch(*context, command);
    }
  }
  CommandResult result = context->store->handle(command).result;
  context->restartingConnectors.erase(ref);
  co_return result;
}

} // namespace kestro::dispatch
