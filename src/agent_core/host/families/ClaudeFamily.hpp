#pragma once

// The Claude Code connector under the host's supervision, with its loopback hook server: started
// and stopped by the run rule, one start or stop at a time, and Claude Code's hook entries kept
// current.
//
// A start and the stop after it form one chain: each start task waits for the stop task before
// it and each stop task for the start task before it, so a new hook server never races the stop
// of the old one. The connector object lives as long as the host; every start makes a new hook
// server, and with it a new port and a new secret.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/host/families/ConnectorFamily.hpp"
#include "connector_kit/roles/HostClaudeConnector.hpp"
#include "connector_kit/roles/HostClaudeHooks.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class ClaudeFamily : public ConnectorFamily, public std::enable_shared_from_this<ClaudeFamily> {
public:
  struct Dependencies {
    // Claude Code's own folder; absent: the default (CLAUDE_CONFIG_DIR, else ~/.claude).
    std::optional<std::filesystem::path> home;
    // Makes the Claude Code connector; absent: Claude Code never runs on this host.
    std::function<std::shared_ptr<HostClaudeConnector>(ClaudeConnectorSettings)> connector;
    // Makes Claude Code's hook entries for `home` that call the script in the support folder;
    // absent: the host never changes Claude Code's settings and reports no hooks.
    std::function<std::shared_ptr<HostClaudeHooks>(std::optional<std::filesystem::path> claudeHome,
                                                   std::filesystem::path supportDirectory)>
        hooks;
  };

  // The stop work a control that stops the connector waits for.
  struct Transitions {
    TaskHandle stopTask;
  };

  static constexpr std::string_view hookPath = "/hooks/claude";
  static constexpr std::size_t hookMaxBodyBytes = 1048576;

  ClaudeFamily(ConnectorFamilyContext context, Dependencies dependencies);

  // Installs or removes Claude Code's hook entries, then re-reads the probes; only when ready.
  void setHooksInstalled(bool installed);
  // Whether the hook entries are in Claude Code's settings, read from disk.
  bool hooksInstalled() const;
  // Shows (or, with none, clears) a problem of the hook server on the Claude connector.
  void showHookProblem(std::optional<std::string> problem);

  void sync() override;
  TaskHandle stopWork(ConnectorKind kind, int step) const override;
  // The chain ends, then the hook server and the connector stop.
  Awaitable<void> shutdown() override;

  Transitions &transitions() { return transitions_; }
  const std::shared_ptr<HostClaudeConnector> &connector() const { return connector_; }
  const std::shared_ptr<LocalHookServer> &hookServer() const { return hookServer_; }
  bool running() const { return running_; }

private:
  FamilySupervision &supervision() const { return *context_.supervision; }
  void start();
  void stop();
  void upgradeHooksIfNeeded();
  // Re-reads the probes, has the health reports repeated and republishes; after the hooks
  // changed.
  void hooksChanged();

  ConnectorFamilyContext context_;
  Dependencies dependencies_;
  PlatformLogger log_;
  Transitions transitions_;
  std::shared_ptr<HostClaudeConnector> connector_;
  // Claude Code's hook entries; none without their maker.
  std::shared_ptr<HostClaudeHooks> hooks_;
  std::shared_ptr<LocalHookServer> hookServer_;
  bool running_ = false;
  TaskHandle startTask_;
};

} // namespace kestro
