#pragma once

// What the host gives the makers of the session connectors (Pi, Hermes, the DeepSeek harness,
// OpenClaw).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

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

} // namespace kestro
