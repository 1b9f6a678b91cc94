#include "connectors/acp/AcpLaunchRequest.hpp"

#include "connector_kit/process/AgentSubprocessLauncher.hpp"

namespace kestro::acp {

std::shared_ptr<AgentProcessLauncher> AcpLaunchRequest::subprocess(const AcpLaunchRequest &request,
                                                                   std::shared_ptr<Clock> clock) {
  auto launcher = std::make_shared<AgentSubprocessLauncher>(
      request.executable, request.arguments, request.environment,
      std::filesystem::path(request.workingDirectory), std::move(clock));
  launcher->forwardStderr = false;
  return launcher;
}

AcpLaunchRequest::Launcher AcpLaunchRequest::subprocessOn(std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "AcpLaunchRequest");
  return [clock](const AcpLaunchRequest &request) { return subprocess(request, clock); };
}

} // namespace kestro::acp
