#pragma once

// The command words of the console program, one method each, made of the host paths and the
// environment of one run. Every method returns the process exit code: 0 success, 1 failure,
// 2 usage error, 3 when the word needs the daemon and none answers.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/console/Output.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class DaemonControl;

class Commands {
public:
  using Arguments = std::vector<std::string>;

  static constexpr int exitFailure = 1;
  static constexpr int exitUsage = 2;
  static constexpr int exitDaemonNotRunning = 3;

  Commands(HostPaths paths, Environment environment, Output output,
           std::shared_ptr<Clock> clock = Clock::system());

  const HostPaths &paths() const { return paths_; }
  const Environment &environment() const { return environment_; }
  const Output &output() const { return output_; }

  // Words that work through the daemon.
  Awaitable<int> up(bool noPair);
  Awaitable<int> pair(bool json, bool wait);
  Awaitable<int> status(bool json);
  // The listing words print one JSON line with `json` (times as the daemon's ISO-8601 texts);
  // without it they show times in local time.
  Awaitable<int> agents(Arguments arguments, bool json = false);
  Awaitable<int> phones(Arguments arguments, bool json = false);
  Awaitable<int> terminals(Arguments arguments, bool json = false);
  Awaitable<int> unpair(bool confirmed);
  // `relay [prod|production|test|<url>] [--unpair]`: shows the daemon's relay (as JSON with
  // `json`) or asks it to switch.
  Awaitable<int> relay(Arguments arguments, bool json = false);

  // Words that work on this computer.
  Awaitable<int> logs(bool follow);
  Awaitable<int> down();
  Awaitable<int> uninstall(bool purge, bool confirmed);
  Awaitable<int> update(bool refreshCache);
  // `tray`, and `open` / `settings` ("home" / "settings"): the windowless program.
  Awaitable<int> tray();
  Awaitable<int> openWindow(std::string window);

  // `agent …`: the ACP agent probe, with the words after `agent`.
  Awaitable<int> agent(Arguments arguments);
  // A task-tool word, with the whole argument list (the word included).
  Awaitable<int> tool(Arguments arguments);

  // One admin request to the running daemon. Throws AdminClientFailure: `daemonNotRunning`,
  // `unsupportedRequest` when the daemon does not know the request, `io` with the daemon's
  // error text ("后台报错" when it gives none) when it refuses, and the channel's failures.
  Awaitable<AdminResponse> send(AdminRequest request, Duration timeout);
  // Shows the failure's user text as an error; returns 3 when no daemon answers, else 1.
  int fail(std::exception_ptr failure) const;
  // Starts the windowless program beside this one with `arguments` to show `shown` ("托盘图标",
  // …); 0, or 1 with the reason (no display, no program).
  int startWindowless(const std::vector<std::string> &arguments, std::string_view shown) const;

  // Daemon control of these paths and this environment.
  DaemonControl control() const;
  // The agent list of `up`, `status` and `agents`.
  // The agent lines; the Codex app-server's line, when given, goes under Codex's.
  void printAgents(const std::vector<ConnectorStatus> &statuses,
                   const std::optional<std::string> &codexServer = std::nullopt) const;
  // Installs the Claude Code hooks when Claude Code is present and they are not there yet.
  // Whether it installed them now.
  bool installClaudeHooksIfPresent() const;

private:
  Awaitable<HostStatus> requireStatus();
  // `--json` given with an action (`enable`, `remove`, `end`, a relay to switch to): what the
  // action prints is no JSON, so it is a usage error before anything is sent. Returns 2.
  int jsonWithAction(std::string_view action, std::string_view usage) const;

  HostPaths paths_;
  Environment environment_;
  Output output_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro
