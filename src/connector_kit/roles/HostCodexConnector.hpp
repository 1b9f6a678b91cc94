#pragma once

// The role a Codex connector plays for the host's supervision, below both sides: the family's
// folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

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
