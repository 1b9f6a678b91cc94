#include "host_kit/process/DetachedSpawn.hpp"

#include <thread>

#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

void DetachedSpawn::spawn(const std::string &program, const std::vector<std::string> &arguments) {
  spawnLogged(program, arguments, std::string());
}

void DetachedSpawn::spawnLogged(const std::string &program,
                                const std::vector<std::string> &arguments, const std::string &log) {
  SpawnOptions options;
  if (!log.empty() && log != "/dev/null") {
    options.outputFile = log;
  }
  options.arguments.push_back(program);
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.standardInput = SpawnOptions::Stream::null;
  options.standardOutput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::null;
  SpawnedProcess spawned;
  try {
    spawned = System::spawnProcess(options);
  } catch (const System::Failure &failure) {
    throw Failure("起不来 " + program + "：" + System::errorMessage(failure.code()));
  }
  const int processId = spawned.processId;
  std::thread([processId] { System::collectExitStatus(processId, true); }).detach();
}

} // namespace kestro
