#include "host_kit/daemon/DaemonLauncher.hpp"

#include <cstdio>

#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "platform/DaemonSupport.hpp"
#include "platform/LogFile.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/TiedChild.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::DaemonLauncher {

namespace {

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

} // namespace

void rotateLog(const HostPaths &paths) {
  if (InstanceLock::probe(paths.lockFileURL()).held) {
    return;
  }
  ServiceInstaller::rotateLog(paths.logFileURL(), ServiceInstaller::daemonLogLimit);
}

void appendLog(const std::string &message, const HostPaths &paths, std::string_view program) {
  try {
    const FileDescriptor log = System::openLogFile(paths.logFileURL());
    (void)System::appendToLog(log, ProtocolJSON::timestamp(std::chrono::system_clock::now()) + ' ' +
                                       std::string(program) + ": " + message + '\n');
  } catch (const System::Failure &) {
  }
}

int run(const std::vector<std::string> &arguments, const HostPaths &paths,
        std::optional<std::filesystem::path> consoleProgram) {
  const std::filesystem::path program =
      consoleProgram ? *consoleProgram
                     : std::filesystem::path(RunningProgram::consoleProgramPath());
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) {
    return 1;
  }
  try {
    HostPaths::makePrivateDirectory(paths.dataDirectory);
  } catch (...) {
  }
  rotateLog(paths);

  SpawnOptions options;
  options.arguments = {program.string(), "daemon", "--background"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.standardInput = SpawnOptions::Stream::null;
  options.outputFile = paths.logFileURL();
  // The daemon dies with the launcher (SIGTERM on its death), and what the daemon leaves behind
  // is ended once it is gone, so the launcher's end is the end of everything it started.
  SpawnedProcess spawned;
  try {
    try {
      spawned = System::spawnTiedProcess(options, true);
    } catch (const System::Failure &failure) {
      // A log that cannot be opened (one another account left behind, a folder of that name)
      // costs the daemon its log, never its start: its output then goes where the launcher's
      // goes (the user manager's journal, or nowhere for a detached start).
      if (failure.call() != "open") {
        throw;
      }
      options.outputFile.reset();
      spawned = System::spawnTiedProcess(options, true);
    }
  } catch (const System::Failure &failure) {
    appendLog("起不来 " + program.string() + "：" + System::errorMessage(failure.code()), paths);
    return 1;
  }
  const auto status = System::waitReapingOthers(spawned.processId);
  System::forwardTerminationSignals(0);
  System::endLeftoverChildren(spawned.processId, std::chrono::seconds(2));
  int code = 1;
  if (status) {
    code = status->kind == ExitStatus::Kind::exited ? status->code : 128 + status->code;
  }
  if (code != 0) {
    appendLog("kestro daemon 退出码 " + std::to_string(code) + "（0x" +
                  hex(static_cast<unsigned>(code)) + "）",
              paths);
  }
  return code;
}

} // namespace kestro::DaemonLauncher
