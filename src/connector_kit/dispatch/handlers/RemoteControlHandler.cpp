// remoteControl: starts the phone's remote-control session on this computer, answering with the
// session's artifact, or ends it. Refused, switching off included, on a computer without the
// service.

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

Awaitable<CommandResult> handleRemoteControl(std::shared_ptr<DispatchContext> context,
                                             Command command) {
  if (!command.remoteControl) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  auto service = context->remoteControl;
  if (!service) {
    throw DispatchFailure::refusal("这台电脑不支持远程操作");
  }
  if (command.remoteControl->enabled) {
    Artifact session = co_await service->startSession();
    co_return context->success(command, std::nullopt, session.id);
  }
  co_await service->stopSession();
  co_return context->success(command);
}

} // namespace kestro::dispatch
