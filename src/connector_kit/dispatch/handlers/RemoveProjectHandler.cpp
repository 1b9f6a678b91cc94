// removeProject: the store dismisses the project from the phone's lists.

#include "connector_kit/dispatch/CommandHandlers.hpp"
#include "connector_kit/dispatch/DispatchFailure.hpp"

namespace kestro::dispatch {

Awaitable<CommandResult> handleRemoveProject(std::shared_ptr<DispatchContext> context,
                                             Command command) {
  if (!command.removeProject) {
    throw DispatchFailure::refusal(missingPayload(command.kind));
  }
  context->store->removeProject(command.removeProject->projectPath);
  co_return context->success(command);
}

} // namespace kestro::dispatch
