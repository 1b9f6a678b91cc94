// setConnectorEnabled: the host's connector switch turns the connector on or off, stores the
// choice and publishes it; the phone gets its answer in the result. Refused as busy, without
// waiting, while the same connector is being switched or restarted here or the host is starting
// or stopping it; two different connectors switch side by side. Refused without a switch.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "util/Error.hpp"

namespace kestro::dispatch {

namespace {

CommandResult refusal(const DispatchContext &context, const Command &command, std::string text) {
  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  result.error = std::move(text);
  result.finishedAt = context.nowText();
  return result;
}

// Switches `ref` through the host; a switch that cannot be stored answers its user text.
Awaitable<CommandResult> switchConnector(std::shared_ptr<DispatchContext> context,
                                         const Command &command, ConnectorRef ref, bool enabled) {
  auto switcher = context->switcher;
  if (!switcher) {
    co_return refusal(*context, command,
                      "这个版本的 Agent 还不支持 " + std::string(toWire(command.kind)));
  }
  std::exception_ptr failure;
  ConnectorSwitchOutcome outcome = ConnectorSwitchOutcome::unavailable;
  try {
    outcome = co_await switcher->switchConnector(ref, enabled);
  } catch (const Error &) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return refusal(*context, command, describeForUser(failure));
  }
  switch (outcome) {
  case ConnectorSwitchOutcome::switched:
    break;
  case ConnectorSwitchOutcome::unknownConnector:
    co_return refusal(*context, command, unknownConnectorText(ref));
  case ConnectorSwitchOutcome::unavailable:
    co_return refusal(*context, command, "电脑还没准备好或正在退出，稍后再试");
  }
  CommandResult result;
  result.commandId = command.id;
  result.ok = true;
  result.finishedAt = context->nowText();
  co_return result;
}

} // namespace

Awaitable<CommandResult> handleSetConnectorEnabled(std::shared_ptr<DispatchContext> context,
                                                   Command command) {
  if (!command.setConnectorEnabled) {
    co_return refusal(*context, command, missingPayload(command.kind));
  }
  const ConnectorRef ref = command.setConnectorEnabled->ref();
  // Taken before the first wait, so two switches of one connector never both go ahead.
  if (!context->restartingConnectors.insert(ref).second) {
    co_return refusal(*context, command, busyConnectorText);
  }
  if (auto restarter = context->restarter) {
    bool controlling = co_await restarter->isControllingConnector(ref);
    if (controlling) {
      context->restartingConnectors.erase(ref);
      co_return refusal(*context, command, busyConnectorText);
    }
  }
  std::optional<CommandResult> result;
  std::exception_ptr cancelled;
  try {
    result = co_await switchConnector(context, command, ref, command.setConnectorEnabled->enabled);
  } catch (...) {
    cancelled = std::current_exception();
  }
  context->restartingConnectors.erase(ref);
  if (cancelled) {
    std::rethrow_exception(cancelled);
  }
  co_return std::move(*result);
}

} // namespace kestro::dispatch
