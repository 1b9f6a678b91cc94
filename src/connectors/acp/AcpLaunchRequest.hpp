#pragma once

// What an ACP connector starts: the program, its arguments, its complete environment and its
// working folder; and the default way to start it, as a child process with piped standard
// streams whose standard error is kept for the exit reason instead of being copied to the log.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "platform/Environment.hpp"

namespace kestro::acp {

struct AcpLaunchRequest {
  std::string executable;
  std::vector<std::string> arguments;
  // The child's whole environment.
  Environment environment;
  std::string workingDirectory;

  using Launcher = std::function<std::shared_ptr<AgentProcessLauncher>(const AcpLaunchRequest &)>;

  // The default launcher: a child process of this program (its whole process group and
  // descendants end with it), whose graces run on `clock`.
  static std::shared_ptr<AgentProcessLauncher> subprocess(const AcpLaunchRequest &request,
                                                          std::shared_ptr<Clock> clock);
  // `subprocess` on `clock`, as a launcher.
  static Launcher subprocessOn(std::shared_ptr<Clock> clock);

  bool operator==(const AcpLaunchRequest &) const = default;
};

} // namespace kestro::acp
