#pragma once

// The role the ACP side plays for the host's supervision (the hub, its archive and its discovery,
// made by the maker the host's dependencies give): src/connectors fills it, the host calls it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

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

} // namespace kestro
