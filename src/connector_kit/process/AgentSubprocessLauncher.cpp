/*
 * Copies the launcher's settings into new options on every launch, so one launcher can start
 * several children and later field changes affect only later launches.
 */
#include "connector_kit/process/AgentSubprocessLauncher.hpp"

#include "connector_kit/process/AgentSubprocess.hpp"

namespace kestro {

std::shared_ptr<AgentProcess> AgentSubprocessLauncher::launch(const Executor &executor) const {
  AgentSubprocess::Options options;
  options.executablePath = executablePath;
  options.arguments = arguments;
  options.environment = environment;
  options.currentDirectory = currentDirectory;
  options.forwardStderr = forwardStderr;
  // `terminationGrace` is not set here, so it stays at its 3000 ms default, measured on this
  // clock.
  options.clock = clock;
  return AgentSubprocess::start(executor, std::move(options));
}

} // namespace kestro
