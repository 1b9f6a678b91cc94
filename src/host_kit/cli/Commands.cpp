#include "host_kit/cli/Commands.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "agent_core/settings/AgentSettings.hpp"
#include "connectors/acp/AcpAgentCommand.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "host_kit/tray/TrayControl.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "host_kit/update/Updater.hpp"
#include "platform/Console.hpp"
#include "platform/PlatformTexts.hpp"
#include "tools/CLIRunner.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {

Commands::Commands(HostPaths paths, Environment environment, Output output,
                   std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)), environment_(std::move(environment)), output_(std::move(output)),
      clock_(Clock::required(std::move(clock), "Commands")) {}

Awaitable<AdminResponse> Commands::send(AdminRequest request, Duration timeout) {
  AdminResponse response = co_await AdminClient::sendExpectingSuccess(
      std::move(request), paths_.adminSocketCandidates(), timeout, clock_);
  co_return response;
}

int Commands::fail(std::exception_ptr failure) const {
  output_.error(describeForUser(failure));
  try {
    std::rethrow_exception(failure);
  } catch (const AdminClientFailure &admin) {
    if (admin.kind() == AdminClientFailure::Kind::daemonNotRunning) {
      return exitDaemonNotRunning;
    }
  } catch (...) {
  }
  return exitFailure;
}

// `update`, or with --refresh-cache the background refresh of the update check.
Awaitable<int> Commands::update(bool refreshCache) {
  if (refreshCache) {
    UpdateCheck check(paths_, environment_, clock_);
    int code = co_await check.refresh();
    co_return code;
  }
  Updater::Options options;
  options.output = output_;
  options.clock = clock_;
  options.closeRunningTray = [paths = paths_] { return TrayControl::closeRunningTray(paths); };
  Updater updater(paths_, environment_, std::move(options));
  int code = co_await updater.run();
  co_return code;
}

// `tray`, `settings` and `open` start the windowless program beside this one, detached and
// without a log file; a running tray takes the window request over (see TrayInstance). A program
// that cannot be started, or a session without a display, is reported rather than taken as done.
Awaitable<int> Commands::tray() {
  int code = startWindowless({"tray"}, "托盘图标");
  co_return code;
}

Awaitable<int> Commands::openWindow(std::string window) {
  const bool settings = window == "settings";
  int code = startWindowless({"tray", settings ? "--settings" : "--home"},
                             settings ? "设置窗口" : "主窗口");
  co_return code;
}

int Commands::startWindowless(const std::vector<std::string> &arguments,
                              std::string_view shown) const {
  // The detached program's own complaint would be lost: a missing display is told here.
  if (const auto missing = System::missingGraphicalSession(environment_)) {
    output_.error(*missing + "，" + std::string(shown) + "打不开：在桌面会话的终端里再运行一次");
    return exitFailure;
  }
  const std::string windowed =
      DaemonControl::windowedBinary(RunningProgram::executablePath()).string();
  try {
    DetachedSpawn::spawn(windowed, arguments);
  } catch (...) {
    return fail(std::current_exception());
  }
  return 0;
}

// `agent list | check <id> [--prompt <text>]`: the ACP probe, without the daemon. The user's
// switches come from the host's settings file, read without changing it.
Awaitable<int> Commands::agent(Arguments arguments) {
  acp::AcpAgentCommand::Context context = acp::AcpAgentCommand::Context::live(clock_);
  const std::filesystem::path settings = paths_.settingsURL();
  context.enabledOverrides = [settings] {
    std::map<std::string, bool> overrides;
    std::ifstream in(settings);
    const Json values = Json::parse(in, nullptr, false);
    if (!values.is_object() || !values.contains(AgentSettings::acpEnabledKey)) {
      return overrides;
    }
    const Json &stored = values[std::string(AgentSettings::acpEnabledKey)];
    if (!stored.is_object()) {
      return overrides;
    }
    for (const auto &[id, value] : stored.items()) {
      if (!value.is_boolean()) {
        return std::map<std::string, bool>{};
      }
      overrides[id] = value.get<bool>();
    }
    return overrides;
  };
  Output output = output_;
  context.output = [output](const std::string &line) { output.print(line); };
  context.error = [output](const std::string &line) { output.errorLine(line); };
  context.home = paths_.home;
  context.environment = environment_;
  int code = co_await acp::AcpAgentCommand::run(std::move(arguments), std::move(context));
  co_return code;
}

// `share`, `link`, `preview`, `stop`, `list`, `mcp`: the task tools of an agent inside a
// phone-sent task, which talk to the daemon's tools server named in the environment.
Awaitable<int> Commands::tool(Arguments arguments) {
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::current_path(ec);
  tools::CLIContext context = tools::CLIContext::live(
      clock_, environment_, current.string(), paths_.home.string(), std::string(build::version));
  // Whole lines through the console, each flushed at once (an MCP client waits for it).
  Output output = output_;
  context.standardOutput = [output](const std::string &line) { output.write(line + "\n"); };
  context.standardError = [output](const std::string &line) { output.errorLine(line); };
  int code = co_await tools::CLIRunner::run(std::move(arguments), std::move(context));
  co_return code;
}

} // namespace kestro
