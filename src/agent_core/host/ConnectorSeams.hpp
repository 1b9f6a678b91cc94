#pragma once

// How the host reaches the connector families without including them: one small interface per
// family holding only what the supervisor calls, made by a factory in the host's dependencies
// that the host assembly fills. An absent factory means the family never runs on this host.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/LockedValue.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

// The Codex home folder the connector catalogue probes; replaced when the setting changes.
using CodexHomeBox = LockedValue<std::filesystem::path>;

// A manifest file the last ACP discovery rejected.
struct AcpManifestProblem {
  std::string file;
  std::string reason;
  bool operator==(const AcpManifestProblem &) const = default;
};

// The ACP side of the host: the hub that presents every ACP agent as one connector, its session
// archive and its discovery. Lives on the main context like the host.
class HostAcpSide {
public:
  // One discovery's outcome: the rejected manifests, and the agents to hand to the hub (opaque
  // to the host).
  struct Discovery {
    std::vector<AcpManifestProblem> problems;
    std::shared_ptr<const void> agents;
  };

  virtual ~HostAcpSide() = default;
  // Finds the ACP agents off the main context.
  virtual Awaitable<Discovery> discover() = 0;
  // Hands a discovery's agents to the hub.
  virtual Awaitable<void> sync(Discovery discovery) = 0;
  // Starts the hub's periodic refresh of the agents' session lists.
  virtual Awaitable<void> startRefreshing() = 0;
  // Brings the hub's connectors in line with the registry's ACP switches.
  virtual Awaitable<void> applyEnabledState() = 0;
  virtual Awaitable<std::set<std::string>> runningAgentIds() = 0;
  // Ends every agent process the hub started; the hub and its sessions stay.
  virtual Awaitable<void> stopSubprocesses() = 0;
  // The hub as the dispatcher takes it: a connector and a transcript reader.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  virtual std::shared_ptr<MessageReader> reader() = 0;
  // Stops the hub and whatever serves it; the last call.
  virtual Awaitable<void> shutdown() = 0;
};

// What the host gives the maker of its ACP side.
struct AcpSideSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> taskContexts;
  // The task-tools settings agents get now (none while the tool server is down); any thread.
  std::function<std::optional<AgentToolsConfiguration>()> tools;
  std::filesystem::path manifestDirectory;
  std::optional<std::filesystem::path> sessionsURL;
  std::optional<std::string> socketPath;
  std::string home;
  // Called on the main context after an agent's health report reached the hub; does nothing
  // once the host is gone.
  std::function<void()> healthChanged;
  // Called on the main context once a change in the manifest folder has settled; does nothing
  // once the host is gone.
  std::function<void()> manifestsChanged;
};

// The DeepSeek harness connector as the supervisor sees it.
class HostHarnessConnector {
public:
  virtual ~HostHarnessConnector() = default;
  // The harness's local web port, none while it reports none.
  virtual Awaitable<std::optional<std::int64_t>> webPort() = 0;
  virtual Awaitable<void> reannounceHealth() = 0;
  // Starts the run loop that reads the harness's sessions, unless it runs.
  virtual Awaitable<void> start() = 0;
  // Ends the run loop and the link to the harness's web service.
  virtual Awaitable<void> stop() = 0;
  // Ends the agent processes the connector started; the run loop keeps running.
  virtual Awaitable<void> stopSubprocesses() = 0;
  // Ends the connector for good: what `stop` and `stopSubprocesses` end, and the connector's own
  // timers and streams; the last call.
  virtual Awaitable<void> shutdown() {
    co_await stop();
    co_await stopSubprocesses();
  }
  // The connector the dispatcher takes for phone commands of kind dsh.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Its transcript reader, registered with the dispatcher once; none: the phone reads nothing.
  virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
};

// The OpenClaw gateway connector as the supervisor sees it.
class HostOpenClawConnector {
public:
  virtual ~HostOpenClawConnector() = default;
  virtual Awaitable<void> reannounceHealth() = 0;
  // Starts the link to the gateway, unless it runs.
  virtual Awaitable<void> start() = 0;
  // Ends the link and its pending work; the connector can be started again.
  virtual Awaitable<void> stop() = 0;
  // The connector the dispatcher takes for phone commands of kind openclaw.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Its transcript reader, registered with the dispatcher once; none: the phone reads nothing.
  virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
};

// The Codex session observer as the supervisor sees it.
class HostCodexObserver {
public:
  virtual ~HostCodexObserver() = default;
  virtual Awaitable<void> pollOnce() = 0;
  // Starts the polling loop, unless it runs.
  virtual void start() = 0;
  // Ends the polling loop.
  virtual void stop() = 0;
};

// ---- session connectors and session observers --------------------------------------------------

// The Pi or Hermes connector as the supervisor sees it.
class HostSessionConnector {
public:
  virtual ~HostSessionConnector() = default;
  // The connector the dispatcher takes for phone commands of its kind.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Ends every run in progress.
  virtual Awaitable<void> stop() = 0;
};

// What the host gives the makers of its session connectors (Pi, Hermes, the harness, OpenClaw).
struct SessionConnectorSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> taskContexts;
  // The task-tools settings agents get now (none while the tool server is down); any thread.
  std::function<std::optional<AgentToolsConfiguration>()> tools;
  // The user's home folder, under which the agents keep their files.
  std::string home;
  std::shared_ptr<Clock> clock;
  DirectoryProbe directoryProbe;
  // Awaited after each finished run (Pi, Hermes); does nothing once the host is gone.
  std::function<Awaitable<void>()> onRunFinished;
  // Called on the main context after the connector reported a new health (the harness,
  // OpenClaw); does nothing once the host is gone.
  std::function<void()> healthChanged;
  // Where a connector records its health for the phone's list (the harness, OpenClaw).
  std::shared_ptr<ConnectorRegistry> registry;
  // The harness's home folder and the file of its session index (the harness only).
  std::optional<std::filesystem::path> dshHome;
  std::optional<std::filesystem::path> dshSessionsURL;
};

// The Codex observer's one-line status and the number of its tasks waiting for the phone.
struct CodexObserverStatus {
  std::string text;
  std::int64_t pendingCount = 0;
};

// What the host gives the maker of its Codex observer.
struct CodexObserverSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<Clock> clock;
  // The Codex home the observer reads, looked at before each read; any thread.
  std::shared_ptr<CodexHomeBox> codexHome;
  // The pause before the next poll.
  std::function<Awaitable<Duration>()> interval;
  // Called after each read, from the observer's context.
  std::function<void(const CodexObserverStatus &)> status;
};

// ---- Claude Code and Codex ------------------------------------------------------------------

// The Claude Code connector as the supervisor sees it: one object for the host's life, started
// and stopped any number of times.
class HostClaudeConnector {
public:
  virtual ~HostClaudeConnector() = default;
  // The connector the dispatcher takes; always the same object.
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // A call on the hook route: a reply now, or a hold the phone's answer settles.
  virtual Awaitable<LocalHookServer::Reply> handleHook(LocalHookServer::Request request) = 0;
  // Adopts the recent desktop sessions from the transcripts.
  virtual Awaitable<void> restoreRecentSessions() = 0;
  // Answers every held request and ends the runs; the connector may start again.
  virtual Awaitable<void> stop() = 0;
  // The last call: stops and waits for the connector's own timers.
  virtual Awaitable<void> shutdown() = 0;
};

// What the host gives the maker of its Claude Code connector.
struct ClaudeConnectorSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> taskContexts;
  // The task-tools settings agents get now; any thread.
  std::function<std::optional<AgentToolsConfiguration>()> tools;
  // Claude Code's own folder; absent: its default (CLAUDE_CONFIG_DIR, else ~/.claude).
  std::optional<std::filesystem::path> claudeHome;
  // The user's home folder, for the project-folder check before a run.
  std::string home;
  std::shared_ptr<Clock> clock;
};

// Claude Code's hook entries in its user settings, which hand the events of desktop sessions to
// the host's hook server through the hook script in the support folder. Blocking file work.
class HostClaudeHooks {
public:
  virtual ~HostClaudeHooks() = default;
  // Whether every entry is there in its current form, read from disk; false on a read problem.
  virtual bool isInstalled() const = 0;
  // Writes the script and the entries; throws when the settings cannot be read or written.
  virtual void install() = 0;
  // Removes the entries and the script; throws like `install`.
  virtual void uninstall() = 0;
  // Brings entries an older version wrote up to date; true when it rewrote any. Installs nothing
  // where there is none; throws like `install`.
  virtual bool upgradeIfNeeded() = 0;
};

// The app-server state a Codex connector reports.
struct CodexServerStatus {
  enum class Phase { restarting, stopped, starting, ready };
  Phase phase = Phase::stopped;
  // The one-line text for the status report.
  std::string text;
  bool operator==(const CodexServerStatus &) const = default;
};

// The Codex connector as the supervisor sees it: one app-server client, a child process of its
// own or a desktop app's bridge, fixed when it is made.
class HostCodexConnector {
public:
  virtual ~HostCodexConnector() = default;
  virtual std::shared_ptr<TaskConnector> connector() = 0;
  // Starts the event loop and the app-server; a second start does nothing until `stop`.
  virtual Awaitable<void> start() = 0;
  virtual Awaitable<void> stop() = 0;
  // True (and phone follow-ups are turned away from then on) only while nothing runs.
  virtual Awaitable<bool> prepareForDesktopHandoff() = 0;
  // The same for a move to a new Codex home: the commands turned away say so.
  virtual Awaitable<bool> prepareForHomeMove() { return prepareForDesktopHandoff(); }
};

// What the host gives the maker of a Codex connector.
struct CodexConnectorSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> taskContexts;
  std::function<std::optional<AgentToolsConfiguration>()> tools;
  std::shared_ptr<const AgentProcessLauncher> launcher;
  // The app-server is a desktop app's, reached through its bridge.
  bool sharedDesktop = false;
  // Called on the connector's context with every status change.
  std::function<void(const CodexServerStatus &)> statusObserver;
  std::shared_ptr<Clock> clock;
  // Checks a new task's project folder.
  DirectoryProbe directoryProbe;
};

} // namespace kestro
