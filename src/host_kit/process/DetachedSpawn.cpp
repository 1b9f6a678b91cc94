#include "host_kit/process/DetachedSpawn.hpp"

#include <thread>

#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

void DetachedSpawn::spawn(const std::string &program, const std::vector<std::string> &arguments,
                          const Environment &settings) {
  spawnLogged(program, arguments, std::string(), settings);
}

void DetachedSpawn::spawnLogged(const std::string &program,
                                const std::vector<std::string> &arguments, const std::string &log,
                                const Environment &settings) {
  SpawnOptions options;
  if (!settings.empty()) {
    Environment environment = System::currentEnvironment();
    for (const auto &[name, value] : settings) {
      environment[name] = value;
    }
    options.environment = std::move(environment);
  }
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
    try {
      spawned = System::spawnProcess(options);
    } catch (const System::Failure &) {
      // The log may be what failed to open (one another account left behind, a folder of that
      // name): the child then starts with its output going to /dev/null. A program that cannot
      // start fails the same way again and is reported.
      if (!options.outputFile) {
        throw;
      }
      options.outputFile.reset();
      spawned = System::spawnProcess(options);
    }
  } catch (const System::Failure &failure) {
    throw Failure("起不来 " + program + "：" + System::errorMessage(failure.code()));
  }
  const int processId = spawned.processId;
  std::thread([processId] { System::collectExitStatus(processId, true); }).detach();
}

} // namespace kestro
