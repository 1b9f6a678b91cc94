/*
 * Turns an agent or a resume command into a program running in a new terminal window. `resolve`
 * and `resume` each produce a `Launch`; `command` combines it with an environment and home folder
 * into the argv, folder and environment of the terminal process, and `open` spawns that. Nothing
 * is started before `command` has succeeded, and the expected failures travel as
 * `AgentTerminalFailure` with text for the user.
 */
#include "host_kit/desktop/agents/AgentTerminal.hpp"

#include <thread>

#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::AgentTerminal {

namespace {

const std::string titlePrefix = "Kestro · ";

AgentTerminalFailure notFound(const std::string &command) {
  return AgentTerminalFailure("没找到 " + command +
                              " 可执行文件。装好之后再运行一次 kestro up，后台才会用上新的 PATH");
}

Launch programLaunch(const std::string &title, const std::optional<std::string> &program,
                     const std::string &command) {
  // An empty path counts as not found, also when it comes from the settings: `resolve` runs
  // detection only if the field is unset.
  if (!program || program->empty()) {
    throw notFound(command);
  }
  Launch launch;
  launch.title = title;
  launch.executable = PlatformPath::normalized(*program);
  return launch;
}

// The member pointer selects which binary field to read. Missing settings and an unset field both
// give nullopt, which sends `resolve` on to detection.
std::optional<std::string> configured(const std::optional<HostSettings> &settings,
                                      std::optional<std::string> HostSettings::*field) {
  if (settings && (*settings).*field) {
    return (*settings).*field;
  }
  return std::nullopt;
}

bool isFolder(const std::string &path) {
  std::error_code error;
  // The error_code form answers false for a missing or unreadable path instead of throwing, so
  // `command` can raise its own message.
  return std::filesystem::is_directory(path, error);
}

} // namespace

Detection Detection::live(std::shared_ptr<Clock> clock) {
  Detection detection;
  // `Clock::required` runs while the lambda is being made, not when detection is called. The
  // lambda then shares ownership of the clock, which may outlive the caller's pointer.
  detection.claude = [clock = Clock::required(std::move(clock), "AgentTerminal::Detection")] {
    return ClaudePaths::detectClaudeBinary({.clock = clock});
  };
  detection.codex = [] { return codex::CodexPaths::detectCodexBinary(); };
  detection.acp = [] {
    return acp::AcpDiscovery::discover(acp::AcpDiscovery::defaultManifestDirectory(),
                                       acp::AcpRegistrySnapshot::entries());
  };
  return detection;
}

Launch resolve(const ConnectorStatus &status, const std::optional<HostSettings> &settings,
               const Detection &detection) {
  const std::string title = titlePrefix + status.name;
  if (status.kind == "claude") {
    auto program = configured(settings, &HostSettings::claudeBinary);
    // A binary named in the settings wins and spares the detection, which runs programs.
    if (!program) {
      program = detection.claude();
    }
    return programLaunch(title, program, "claude");
  }
  if (status.kind == "codex") {
    auto program = configured(settings, &HostSettings::codexBinary);
    if (!program) {
      program = detection.codex();
    }
    return programLaunch(title, program, "codex");
  }
  if (status.kind == "acp") {
    // Prepared up front because two cases end in it: a status without a connector id, and an id
    // that discovery no longer finds.
    const AgentTerminalFailure gone("没找到「" + status.name + "」了，它可能刚被卸载");
    if (!status.connectorId) {
      throw gone;
    }
    // Looks again rather than relying on the status, which may be older than an uninstall.
    auto discovered = detection.acp();
    for (const auto &agent : discovered.agents) {
      if (agent.id != *status.connectorId) {
        continue;
      }
      // For a registry agent the discovered executable can be run as it is; an agent of another
      // origin ends in the message below.
      if (agent.origin == acp::AcpAgentSpec::Origin::registry) {
        return programLaunch(title, agent.executable, status.name);
      }
      throw AgentTerminalFailure("「" + status.name +
                                 "」是按清单接入的，Kestro 不知道它在终端里怎么用。"
                                 "请在终端里自己运行它");
    }
    throw gone;
  }
  throw AgentTerminalFailure("「" + status.name + "」不能在终端中打开");
}

Launch resume(const ResumeInfo &info, const std::string &agentName) {
  Launch launch;
  launch.title = titlePrefix + agentName;
  launch.executable = PlatformPath::normalized(info.executable);
  launch.arguments = info.arguments;
  // Left unset when empty, which makes `command` use the home folder.
  if (!info.workingDirectory.empty()) {
    launch.workingDirectory = PlatformPath::normalized(info.workingDirectory);
  }
  for (const auto &folder : info.pathDirectories) {
    launch.pathDirectories.push_back(PlatformPath::normalized(folder));
  }
  return launch;
}

std::optional<std::string> findTerminal(const Environment &base) {
  auto folders = PlatformPath::splitSearchPath(PlatformPath::searchPath(base).value_or(""));
  auto find = [&](const std::string &name) -> std::optional<std::string> {
    // A value with a slash is a path and is checked directly; a bare name is searched for on PATH.
    if (name.find('/') != std::string::npos) {
      return PlatformPath::isExecutableFile(name) ? std::optional(name) : std::nullopt;
    }
    return PlatformPath::findExecutable(name, folders);
  };
  // An unset, empty or unfindable TERMINAL falls through to the standard names.
  if (auto chosen = base.find("TERMINAL"); chosen != base.end() && !chosen->second.empty()) {
    if (auto found = find(chosen->second)) {
      return found;
    }
  }
  for (const char *name : {"x-terminal-emulator", "xterm"}) {
    if (auto found = find(name)) {
      return found;
    }
  }
  return std::nullopt;
}

TerminalCommand command(const Launch &launch, const Environment &base, const std::string &home) {
  auto terminal = findTerminal(base);
  if (!terminal) {
    throw AgentTerminalFailure("打不开终端：找不到终端程序（设置 TERMINAL 或安装 xterm）");
  }
  TerminalCommand result;
  if (launch.workingDirectory) {
    // Checked before the spawn so that the user reads which folder is gone rather than a general
    // start error.
    if (!isFolder(*launch.workingDirectory)) {
      throw AgentTerminalFailure("会话所在的目录已经不在了：" + *launch.workingDirectory);
    }
    result.workingDirectory = *launch.workingDirectory;
  } else {
    result.workingDirectory = PlatformPath::normalized(home);
  }
  // With `sh -c`, the word after the script becomes $0 and "$@" starts at the next one. "kestro"
  // fills that place; without it the executable would be taken as $0 and its first argument would
  // be run instead. `-e` comes after the title because the words behind it are the command.
  result.argv = {*terminal,      "-T",     launch.title,     "-e", "/bin/sh", "-c",
                 keepOpenScript, "kestro", launch.executable};
  result.argv.insert(result.argv.end(), launch.arguments.begin(), launch.arguments.end());
  // Stripped as every child of this system is: the agent in the window is the person's own,
  // not a task of the agent whose shell started the tray.
  result.environment = ChildProcess::environmentFor(std::nullopt, base);
  if (!launch.pathDirectories.empty()) {
    // The launch's folders go first so that their programs win: "/opt/node/bin" before a PATH of
    // "/usr/bin:/bin" is searched first.
    auto folders = launch.pathDirectories;
    auto current = PlatformPath::searchPath(base);
    // An empty PATH is not appended, since an empty element in a search path stands for the
    // current directory.
    if (current && !current->empty()) {
      folders.push_back(*current);
    }
    // Must follow the assignment of `result.environment` above, which would otherwise overwrite
    // the new PATH.
    PlatformPath::setSearchPath(PlatformPath::joinSearchPath(folders), result.environment);
  }
  return result;
}

void open(const Launch &launch) {
  open(launch, System::currentEnvironment(), System::homeDirectory());
}

void open(const Launch &launch, const Environment &base, const std::string &home) {
  auto terminal = command(launch, base, home);
  SpawnOptions options;
  options.arguments = terminal.argv;
  options.environment = std::move(terminal.environment);
  options.workingDirectory = terminal.workingDirectory;
  options.standardInput = SpawnOptions::Stream::null;
  options.standardOutput = SpawnOptions::Stream::null;
  options.standardError = SpawnOptions::Stream::null;
  SpawnedProcess spawned;
  try {
    spawned = System::spawnProcess(options);
  } catch (const System::Failure &failure) {
    // Translates the system error into the failure type callers expect; other exceptions pass
    // through unchanged.
    throw AgentTerminalFailure("打不开终端：" + System::errorMessage(failure.code()));
  }
  // The window lives on its own; a thread collects its end so that no zombie stays behind.
  const int processId = spawned.processId;
  // Captures the id by value because `spawned` is gone once this function returns, and is detached
  // so that the caller does not wait for the window to close.
  std::thread([processId] { System::collectExitStatus(processId, true); }).detach();
}

} // namespace kestro::AgentTerminal
