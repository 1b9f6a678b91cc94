#pragma once

// How the host builds the connector of each ACP agent the hub learns of: every connector shares
// the task store, the session archive, the task-tools settings and the task-token registry, and
// the built-in "opencode" agent (and no manifest or registry agent of that id) also reads
// OpenCode's own history database. It lives beside the catalogue, above the ACP and OpenCode
// folders, because it joins the two.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "connectors/acp/AcpHub.hpp"

namespace kestro::acp {

struct AcpConnectorFactory {
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<AcpSessionArchive> archive;
  AcpConnector::ToolsProvider tools;
  std::shared_ptr<TaskContextRegistry> registry;
  // Required.
  std::shared_ptr<Clock> clock{};
  // The version the host gives in `initialize`.
  std::string clientVersion = "0";
  // Absent: a child process on `clock`.
  AcpConnector::Launcher launcher{};
  // OpenCode's database; the default is where OpenCode keeps it.
  std::filesystem::path openCodeDatabase;
  // Called after each health report of an agent has reached the hub.
  std::function<void()> healthReported;

  // The hub's factory. An empty `openCodeDatabase` means OpenCode's default location.
  AcpHub::MakeConnector make(Executor executor) const;
};

} // namespace kestro::acp
