#pragma once

// The long-lived per-user process that owns the one agent host of this computer: `kestro daemon
// [--background] [--env NAME=value]...`. It makes sure only one daemon runs per user (the
// instance lock), records its pid, builds the host, opens the admin socket through which the
// command line, the tray and the windows reach it, starts the host and serves the main context
// until an orderly stop.
//
//   run():  crash reporter → instance lock (exit 2 when held) → pid file → old copies removed →
//           host built → admin socket (exit 1 when it cannot open) → signals → host started →
//           main loop
//   stop(): once: admin socket closed, host shut down, pid file deleted, lock released, exit 0;
//           a watchdog thread exits 1 when this takes more than 8 s.
//
// Termination signals (SIGTERM, SIGHUP) stop it in order; SIGINT too when it runs in the
// foreground on a terminal, while with --background (or without a terminal) it is ignored.
//
// Everything but the watchdog runs on the main context; the admin server hands requests there.

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent_core/host/AgentHost.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class ConnectorProbeWatch;

class Daemon : public std::enable_shared_from_this<Daemon> {
public:
  static constexpr Duration lockPatience = std::chrono::seconds(1);
  static constexpr Duration adminHandlerTimeout = std::chrono::seconds(90);
  static constexpr std::chrono::seconds stopFallback{8};
  static constexpr std::string_view stoppingText = "后台正在退出";
  static constexpr std::string_view startingText = "后台还在启动，稍后再试";

  // The daemon's own run: it makes the one clock that the host and every part below it run on.
  Daemon(HostPaths paths, Environment environment, bool background);
  // A daemon around a host made elsewhere, on that host's context and clock (tests of the
  // admin handling).
  Daemon(HostPaths paths, Environment environment, std::shared_ptr<AgentHost> host,
         std::shared_ptr<Clock> clock);
  ~Daemon();

  // Runs the daemon to its end on a context of its own; returns the process exit code: 0 after
  // an orderly stop, 1 when the lock folder or the admin socket fails, 2 when the instance lock
  // is held elsewhere or its file cannot be opened.
  int run();
  // Orderly stop; only the first call acts. Main context.
  void stop(std::string reason);
  bool isStopping() const { return stopping_; }

  // The answer to one admin request. Main context; never throws.
  Awaitable<AdminResponse> handle(AdminRequest request);

  // The agent host wired to this computer: settings, relay override, credential file, the
  // host's files, transports, the Claude transcript reader. Not started.
  static std::shared_ptr<AgentHost> makeHost(Executor executor, const HostPaths &paths,
                                             const Environment &environment,
                                             std::shared_ptr<Clock> clock);
  // Watches the files the Claude and Codex install probes read and re-detects the agents when a
  // probe's answer changes, so a change made by anyone shows without a restart. Not started.
  static std::shared_ptr<ConnectorProbeWatch> makeProbeWatch(Executor executor,
                                                             std::shared_ptr<AgentHost> host,
                                                             const HostPaths &paths,
                                                             std::shared_ptr<Clock> clock);
  // KESTRO_RELAY_URL when present and not empty (not trimmed, not checked).
  static std::optional<std::string> relayOverride(const Environment &environment);
  // Whether two relay URLs name the same relay: both production, both test, or both custom with
  // the same scheme, host and port (letter case ignored) and path (trailing "/" ignored).
  static bool sameRelay(std::string_view a, std::string_view b);
  static HostStatus status(const AgentHost &host, bool relayLocked);
  // The `phoneTasks` answer: newest first by `updatedAt`, at most 30 listed per connector key
  // while the counts hold every task, titles cut to 80 characters; a task can be continued on
  // the computer unless it is an ACP or harness task or its turn has not ended.
  static std::pair<std::vector<PhoneTaskInfo>, std::map<std::string, std::int64_t>>
  phoneTaskList(std::vector<TaskRecord> tasks);
  // Why `resumeCommand` refuses the task: an ACP or harness task has no command line to go on
  // in, and a turn that has not ended cannot be taken over; nothing when it may go on.
  static std::optional<std::string> resumeRefusal(const TaskRecord &task);
  // "2026-01-02T03:04:05Z kestro: <message>" on standard error, in one write.
  static void log(std::string_view message);

private:
  // Builds the host, opens the admin socket, installs the signal handlers and starts the host;
  // false when the admin socket cannot open. Main context.
  bool startServing();
  void installSignalHandlers();
  void waitForSignal();
  void startWatchdog();
  Awaitable<void> finishStop();

  // The admin kinds' handlers (DaemonAdmin.cpp), one per kind in its table, each given its own
  // request.
  using AdminHandler = Awaitable<AdminResponse> (Daemon::*)(AdminRequest request);
  using AdminHandlerTable =
      std::array<std::pair<std::string_view, AdminHandler>, AdminRequest::caseNames.size()>;
  static const AdminHandlerTable &adminHandlers();
  Awaitable<AdminResponse> handleRequest(AdminRequest request);
  Awaitable<AdminResponse> handleStatus(AdminRequest request);
  Awaitable<AdminResponse> handlePair(AdminRequest request);
  Awaitable<AdminResponse> handlePhones(AdminRequest request);
  Awaitable<AdminResponse> handleRemovePhone(AdminRequest request);
  Awaitable<AdminResponse> handleUnpair(AdminRequest request);
  Awaitable<AdminResponse> handleSetConnector(AdminRequest request);
  Awaitable<AdminResponse> handleShutdown(AdminRequest request);
  Awaitable<AdminResponse> handleSettings(AdminRequest request);
  Awaitable<AdminResponse> handleUpdateSettings(AdminRequest request);
  Awaitable<AdminResponse> handlePhoneTasks(AdminRequest request);
  Awaitable<AdminResponse> handleResumeCommand(AdminRequest request);
  Awaitable<AdminResponse> handleRedetectAgents(AdminRequest request);
  Awaitable<AdminResponse> handleSetRelay(AdminRequest request);
  Awaitable<AdminResponse> handleEndTerminals(AdminRequest request);
  // Finding the agents' programs may run them for their versions: that part runs off the main
  // context.
  Awaitable<HostSettings> settings() const;
  AdminResponse withStatus(AdminResponse response) const;
  bool relayLocked() const { return relayOverride(environment_).has_value(); }

  HostPaths paths_;
  Environment environment_;
  bool background_ = false;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<boost::asio::io_context> context_;
  std::shared_ptr<AgentHost> host_;
  std::shared_ptr<ConnectorProbeWatch> probeWatch_;
  std::unique_ptr<AdminServer> admin_;
  std::unique_ptr<InstanceLock> lock_;
  std::shared_ptr<void> signals_;
  bool stopping_ = false;
  int exitCode_ = 0;

  // The stop watchdog: exits the process when the orderly stop overruns.
  std::thread watchdog_;
  std::mutex watchdogMutex_;
  std::condition_variable watchdogWake_;
  bool stopFinished_ = false;
};

} // namespace kestro
