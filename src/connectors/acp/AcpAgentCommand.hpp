#pragma once

// The console command `kestro agent`: `list` runs ACP discovery once and prints every agent and
// every rejected manifest; `check <id> [--prompt <text>]` starts that agent's program, performs
// the handshake, prints what the agent declares and, with a prompt, runs one real turn in a fresh
// temporary folder, printing the agent's text and tool calls as they arrive. It needs no daemon
// and changes no state of the host.
//
// Exit codes: 0 success, 1 the check failed, 2 a usage error.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connectors/acp/AcpDiscovery.hpp"
#include "connectors/acp/AcpLaunchRequest.hpp"

namespace kestro::acp {

namespace AcpAgentCommand {

inline constexpr Duration handshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration promptTimeout = std::chrono::seconds(300);

// Everything the command does to the outside world.
struct Context {
  std::function<AcpDiscoveryResult()> discover;
  // The user's explicit on/off choices per ACP agent.
  std::function<std::map<std::string, bool>()> enabledOverrides;
  std::function<std::shared_ptr<AgentProcessLauncher>(const AcpLaunchRequest &)> launcher;
  // Each writes one line.
  std::function<void(const std::string &)> output;
  std::function<void(const std::string &)> error;
  // The folders that the texts name, and where the working folder of a check goes.
  std::filesystem::path home;
  std::filesystem::path temporaryDirectory;
  Environment environment;
  // Required.
  std::shared_ptr<Clock> clock{};

  // Discovery in <home>/.kestro/agents with the registry table, the default launcher, standard
  // output and error, this process's environment and temporary folder. `enabledOverrides`
  // gives nothing; the console replaces it with its settings reader.
  static Context live(std::shared_ptr<Clock> clock);
};

Awaitable<int> run(std::vector<std::string> arguments, Context context);

// The three usage lines.
std::string usage();

} // namespace AcpAgentCommand

} // namespace kestro::acp
