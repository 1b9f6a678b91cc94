#include "connectors/acp/AcpLaunchRequest.hpp"

#include "connectors/codex/CodexSubprocessLauncher.hpp"

namespace kestro::acp {

std::shared_ptr<codex::CodexProcessLauncher>
AcpLaunchRequest::subprocess(const AcpLaunchRequest &request) {
  auto launcher = std::make_shared<codex::CodexSubprocessLauncher>(
      request.executable, request.arguments, request.environment,
      std::filesystem::path(request.workingDirectory));
  launcher->forwardStderr = false;
  return launcher;
}

} // namespace kestro::acp
