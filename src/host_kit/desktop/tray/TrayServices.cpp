/*
 * Builds the tray's real services as closures over copies of the user's paths, environment and
 * clock, so they stay usable after the factory's arguments are gone. Starting the daemon and
 * waiting for it both go through a silent daemon control and run its coroutine to the end on the
 * calling thread. The stop marker and the agent hint are plain files whose existence alone carries
 * the answer.
 */
#include "host_kit/desktop/tray/TrayServices.hpp"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "async/Async.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/daemon/DaemonControl.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {

namespace {

DaemonControl daemonControl(const HostPaths &paths, const Environment &environment,
                            std::shared_ptr<Clock> clock) {
  // The tray has no console: notices of the start are dropped, failures arrive as exceptions.
  ConsoleIO quiet;
  // Every console callback gets a body, because calling an empty std::function would throw.
  // Reading a line yields nothing, so no caller can wait here for typed input.
  quiet.writeOutput = [](std::string_view) {};
  quiet.writeError = [](std::string_view) {};
  quiet.flushOutput = [] {};
  quiet.readLine = [] { return std::optional<std::string>(); };
  // The clock is passed twice, so it is copied, not moved: argument evaluation order could
  // otherwise leave one receiver with a null pointer.
  return DaemonControl(paths, environment, ServiceInstaller(paths, environment, clock),
                       Output(quiet), clock);
}

} // namespace

TrayServices TrayServices::forUser(const HostPaths &paths, const Environment &environment,
                                   std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "TrayServices");
  TrayServices services;
  services.clock = clock;
  services.probeLock = [lock = paths.lockFileURL()] { return InstanceLock::probe(lock); };
  services.send = [sockets = paths.adminSocketCandidates(), clock](const AdminRequest &request,
                                                                   Duration timeout) {
    return AdminClient::sendBlocking(request, sockets, timeout, clock);
  };
  services.startDaemon = [paths, environment, clock] {
    // The change goes into a copy made per call, so the variable reaches this start only and not
    // the environments the other services captured.
    Environment daemonEnvironment = environment;
    daemonEnvironment["KESTRO_NO_TRAY"] = "1";
    auto control = daemonControl(paths, daemonEnvironment, clock);
    // A context of its own for each call lets blocking calls on different workers run without
    // sharing an event loop.
    boost::asio::io_context context;
    runMain(context, control.start(RunningProgram::consoleProgramPath(), false));
  };
  services.stoppedOnPurpose = [marker = paths.stoppedMarkerURL()] {
    // With the error code overload a failed check does not throw and counts as no marker, so the
    // daemon then appears not to have been stopped on purpose.
    std::error_code ignored;
    return std::filesystem::exists(marker, ignored);
  };
  services.waitForReady = [paths, environment, clock](Duration timeout) {
    auto control = daemonControl(paths, environment, clock);
    boost::asio::io_context context;
    return runMain(context, control.waitForReady(timeout));
  };
  services.availableUpdate = [paths, environment, clock](WallTime now) {
    const UpdateCheck check(paths, environment, clock);
    return check.availableUpdate(build::version, now, true, RunningProgram::consoleProgramPath());
  };
  services.sleep = [](Duration span) { std::this_thread::sleep_for(span); };
  // A marker file in the data folder; failures only mean the balloon may come once more.
  const auto marker = paths.dataDirectory / "agent-hint-shown";
  services.agentHintShown = [marker] {
    std::error_code ignored;
    return std::filesystem::exists(marker, ignored);
  };
  services.rememberAgentHint = [marker](bool shown) {
    std::error_code ignored;
    if (shown) {
      // Only the file's existence matters, not the newline in it. A stream that cannot open sets
      // its fail state without throwing, so the hint is simply not remembered.
      std::ofstream(marker).put('\n');
    } else {
      std::filesystem::remove(marker, ignored);
    }
  };
  return services;
}

} // namespace kestro
