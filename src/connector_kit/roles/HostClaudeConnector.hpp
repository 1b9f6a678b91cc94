#pragma once

// The role the Claude Code connector plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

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

} // namespace kestro
