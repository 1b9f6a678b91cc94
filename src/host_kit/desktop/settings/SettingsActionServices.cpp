/*
 * Builds the functions through which the settings window reaches the system: the logon unit, the
 * autostart entry, the release manifest, the update cache, the desktop opener and the agent
 * catalogue. `live()` makes one tool runner and one installer and hands copies to the closures, so
 * that they can outlast the call's reference arguments. The logon switch is a coroutine that
 * either installs, or disables first and removes files second. Members that `live()` leaves unset
 * are for the caller to fill.
 */
#include "host_kit/desktop/settings/SettingsActionServices.hpp"

#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "host_kit/desktop/agents/AgentLauncher.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "host_kit/update/Updater.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {

namespace {

Awaitable<void> switchLogonUnit(ServiceInstaller installer, ToolRunner run,
                                std::string windowedBinary, bool install) {
  if (install) {
    co_await installer.installTask(std::move(windowedBinary));
    co_return;
  }
  // The installer's removal ignores every failure (the uninstall goes on regardless); here a
  // unit that stays enabled is reported, with the tool's own words, as the install's steps are.
  const std::string unit(ServiceInstaller::taskName);
  // Without `--now`, this only stops the unit from starting at the next logon; the command itself
  // does not stop a running one.
  std::vector<std::string> arguments{"--user", "disable", unit};
  ProcessResult disabled = co_await run("systemctl", std::move(arguments));
  // Throws when the tool failed, so the removal below is not reached and the unit's files stay in
  // place for another try.
  ServiceInstaller::check(disabled, "systemctl --user disable " + unit);
  co_await installer.removeTask();
}

} // namespace

SettingsActionServices SettingsActionServices::live(const HostPaths &paths,
                                                    const Environment &environment,
                                                    std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "SettingsActionServices");
  SettingsActionServices services;
  const std::string windowedBinary = RunningProgram::executablePath();
  const ToolRunner run = systemToolRunner(clock);
  const ServiceInstaller installer(paths, environment, run);
  // The installer, runner and path are copied here, not moved, because the autostart closure below
  // still needs two of them.
  services.setLogonUnit = logonUnitSwitch(installer, run, windowedBinary);
  services.setTrayAutostart = [installer, windowedBinary](bool install) {
    if (install) {
      installer.installTrayAutostart(windowedBinary);
    } else {
      installer.removeTrayAutostart();
    }
  };
  // One client is made here and shared by all later checks; the closure owns it.
  services.latestRelease = [http = std::make_shared<BeastHTTPClient>(clock)](std::string base) {
    return Updater::latestRelease(std::move(base), std::chrono::seconds(20), http);
  };
  // Paths and environment are captured by value: the references end with this call, while the
  // closure is used much later.
  services.recordLatest = [paths, environment, clock](const std::string &version) {
    UpdateCheck(paths, environment, clock).record(version);
  };
  services.environment = environment;
  services.version = std::string(build::version);
  services.open = [](const std::string &target) { return AgentLauncher::open(target); };
  services.runUpdate = [] { return SettingsHelpers::runUpdateInConsole(); };
  services.logPath = paths.logFileURL().string();
  services.dataDirectory = paths.dataDirectory.string();
  services.catalog = std::make_shared<const AgentCatalog>(acp::AcpRegistrySnapshot::entries(),
                                                          AgentCatalog::featuredIds());
  return services;
}

std::function<Awaitable<void>(bool)>
SettingsActionServices::logonUnitSwitch(ServiceInstaller installer, ToolRunner run,
                                        std::string windowedBinary) {
  return [installer = std::move(installer), run = std::move(run),
          windowedBinary = std::move(windowedBinary)](bool install) {
    // Passes copies into the coroutine's own parameters, so a switch under way does not depend on
    // this closure staying alive.
    return switchLogonUnit(installer, run, windowedBinary, install);
  };
}

} // namespace kestro
