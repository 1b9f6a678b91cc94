#pragma once

// Opens a coding agent's own command-line program in a new terminal window, either to work with
// the agent directly (from a connector line of the daemon's status) or to continue a phone task
// on this computer (from the resume command the daemon computed). The program and its arguments
// always travel as an argv: the terminal runs `/bin/sh -c '"$@"; exec "${SHELL:-/bin/sh}" -i'`
// with them as positional parameters, so no word of theirs is read by a shell, and the
// interactive shell afterwards keeps the window open once the agent ends.
//
// Blocking (detection runs programs, opening spawns one): callers run it off the UI thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connectors/acp/AcpDiscovery.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/admin/HostSettings.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro {

class AgentTerminalFailure : public Error {
public:
  explicit AgentTerminalFailure(std::string text)
      : Error("agent terminal did not open: " + text, text) {}
};

namespace AgentTerminal {

struct Launch {
  std::string title; // "Kestro · " + the agent's name
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::string> workingDirectory; // none: the user's home folder
  std::vector<std::string> pathDirectories;    // put in front of PATH; empty: PATH unchanged

  bool operator==(const Launch &) const = default;
};

// Where the programs are found; tests put their own in.
struct Detection {
  std::function<std::optional<std::string>()> claude;
  std::function<std::optional<std::string>()> codex;
  std::function<acp::AcpDiscoveryResult()> acp;

  // The live lookups: the installed programs (their version runs on `clock`) and the ACP agents
  // of `~/.kestro/agents` and the built-in registry table.
  static Detection live(std::shared_ptr<Clock> clock);
};

// The script the terminal runs: the agent from the positional parameters, then the user's shell.
inline constexpr const char *keepOpenScript = R"("$@"; exec "${SHELL:-/bin/sh}" -i)";

// What to run to open the agent a status line stands for. Throws AgentTerminalFailure.
Launch resolve(const ConnectorStatus &status, const std::optional<HostSettings> &settings,
               const Detection &detection);

// The launch of a resume command line.
Launch resume(const ResumeInfo &info, const std::string &agentName);

// The process that shows a launch in a terminal.
struct TerminalCommand {
  std::vector<std::string> argv;
  std::string workingDirectory;
  // The base, less the task tools' variables that a tray started from an agent's shell
  // inherits (they are that agent's, not the terminal's), with the launch's PATH folders.
  Environment environment;

  bool operator==(const TerminalCommand &) const = default;
};

// The terminal program: `$TERMINAL` when set and found, else `x-terminal-emulator`, else
// `xterm`, looked up on the base environment's PATH.
std::optional<std::string> findTerminal(const Environment &base);

// The argv, folder and environment for a launch. Throws AgentTerminalFailure when no terminal
// is found or the working folder is missing or not a folder.
TerminalCommand command(const Launch &launch, const Environment &base, const std::string &home);

// Starts the launch in a new terminal window and returns once the process exists; nothing
// waits for it. Throws AgentTerminalFailure, and then nothing was started.
void open(const Launch &launch);
// The same from a given environment and home folder (this process's in the live case).
void open(const Launch &launch, const Environment &base, const std::string &home);

} // namespace AgentTerminal
} // namespace kestro
