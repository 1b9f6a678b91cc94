// restartConnector: the host stops and starts one connector again. Refused without a restarter,
// for a connector this computer does not have, and while the same connector is being switched or
// restarted. Builds its own failed result: the text, cut to the limit, and nothing else.

#include <algorithm>
#include <string>
#include <utility>

#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "util/Text.hpp"

namespace kestro::dispatch {

namespace {

// Refuses a connector the store's registry does not list.
void refuseUnknownConnector(const DispatchContext &context, const ConnectorRef &ref) {
  if (ref.kind() == ConnectorKind::acp) {
    const auto ids = context.store->connectors()->acpIds();
    if (!ref.id() || std::find(ids.begin(), ids.end(), *ref.id()) == ids.end()) {
      throw DispatchFailure::refusal(unknownConnectorText(ref));
    }
    return;
  }
  const auto &kinds = context.store->connectors()->kinds();
  if (std::find(kinds.begin(), kinds.end(), ref.kind()) == kinds.end()) {
    throw DispatchFailure::refusal(unknownConnectorText(ref));
  }
}

Awaitable<void> restart(std::shared_ptr<DispatchContext> context, ConnectorRef ref) {
  auto restarter = context->restarter;
  if (!restarter) {
    throw DispatchFailure::refusal("这台电脑不支持重启 Agent");
  }
  refuseUnknownConnector(*context, ref);
  if (!context->restartingConnectors.insert(ref).second) {
    throw DispatchFailure::refusal(busyConnectorText);
  }
  std::exception_ptr failure;
  try {
    co_await restarter->restartConnector(ref);
  } catch (...) {
    failure = std::current_exception();
  }
  context->restartingConnectors.erase(ref);
  if (!failure) {
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectorControlRefusal &refusal) {
    throw DispatchFailure::refusal(refusal.reason() == ConnectorControlRefusal::Reason::busy
                                       ? busyConnectorText
                                       : "电脑还没准备好或正在退出，Agent 没有重新启用");
  }
}

} // namespace

Awaitable<CommandResult> handleRestartConnector(std::shared_ptr<DispatchContext> context,
                                                Command command) {
  std::exception_ptr failure;
  try {
    if (!command.restartConnector) {
      throw DispatchFailure::refusal(missingPayload(command.kind));
    }
    co_await restart(context, command.restartConnector->ref());
    co_return context->success(command);
  } catch (...) {
    failure = std::current_exception();
  }
  std::string text = describe(failure);
  logFailure(command, text, failure);
  CommandResult result;
  result.commandId = command.id;
  result.ok = false;
  result.error = text::prefix(text, errorLimit);
  result.finishedAt = context->nowText();
  co_return result;
}

} // namespace kestro::dispatch
