/*
 * Adapts the concrete Claude and Codex connectors to the host's role interfaces. Each adapter's
 * constructor translates the host's settings into the connector's own configuration and builds the
 * connector; later calls are forwarded to it. The adapters sit in an unnamed namespace, so other
 * sources get them through the make functions at the end, as interface pointers. For Codex, status
 * also flows the other way: the connector's reports are converted and handed to the host's
 * observer.
 */
#include "host_kit/daemon/AgentConnectorSides.hpp"

#include "connector_kit/system/AgentIdentity.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexBridgeProcess.hpp"
#include "connectors/codex/CodexConnector.hpp"

namespace kestro {

namespace {

class ClaudeHostConnector final : public HostClaudeConnector {
public:
  explicit ClaudeHostConnector(ClaudeConnectorSettings settings) {
    ClaudeConnector::Configuration configuration;
    configuration.store = settings.store;
    // The fallback is an ordinary argument, so the default folder is worked out even when the
    // settings name one.
    configuration.paths =
        ClaudePaths(settings.claudeHome.value_or(ClaudePaths::defaultClaudeHome()));
    // Must be set before the directory probe below, which takes its clock from this configuration.
    configuration.clock = Clock::required(settings.clock, "ClaudeHostConnector");
    configuration.tools = settings.tools;
    configuration.registry = settings.taskContexts;
    configuration.directoryProbe =
        DirectoryProbe::live(settings.home, configuration.clock, std::chrono::seconds(2));
    connector_ = std::make_shared<ClaudeConnector>(settings.executor, std::move(configuration));
  }

  // Shares ownership: a caller that keeps the pointer keeps the connector alive after this adapter
  // is gone.
  std::shared_ptr<TaskConnector> connector() override { return connector_; }

  Awaitable<LocalHookServer::Reply> handleHook(LocalHookServer::Request request) override {
    co_return co_await connector_->handleHook(std::move(request));
  }

  Awaitable<void> restoreRecentSessions() override {
    // The program's effort levels are read once, before the first sessions are shown.
    if (!offerLoaded_) {
      // Set before the wait, so a second call that arrives while the load is suspended starts no
      // other load and goes straight to the restore. A load that throws is not tried again by
      // later calls.
      offerLoaded_ = true;
      co_await connector_->modelOffer()->load();
    }
    co_await connector_->restoreRecentSessions();
  }

  // The connector's stop is a plain call; the co_return is what makes this body a coroutine.
  Awaitable<void> stop() override {
    connector_->stop();
    co_return;
  }

  Awaitable<void> shutdown() override { co_await connector_->shutdown(); }

private:
  std::shared_ptr<ClaudeConnector> connector_;
  bool offerLoaded_ = false;
};

// Keeps no record of whether the hooks are installed: each call asks the installer anew, with the
// same two paths, so install and uninstall act on the same place.
class ClaudeHostHooks final : public HostClaudeHooks {
public:
  ClaudeHostHooks(ClaudePaths paths, std::filesystem::path supportDirectory)
      : paths_(std::move(paths)), supportDirectory_(std::move(supportDirectory)) {}

  bool isInstalled() const override {
    return ClaudeHookInstaller::isInstalled(paths_, supportDirectory_);
  }
  void install() override { ClaudeHookInstaller::install(paths_, supportDirectory_); }
  void uninstall() override { ClaudeHookInstaller::uninstall(paths_, supportDirectory_); }
  bool upgradeIfNeeded() override {
    return ClaudeHookInstaller::upgradeIfNeeded(paths_, supportDirectory_);
  }

private:
  ClaudePaths paths_;
  std::filesystem::path supportDirectory_;
};

// Translates the connector's phase variant into the host's enum. A phase that is none of the three
// tested leaves the enum at its default; the text is copied in every case.
CodexServerStatus hostStatus(const codex::CodexConnector::Status &status) {
  using Connector = codex::CodexConnector;
  CodexServerStatus out;
  if (std::holds_alternative<Connector::Status::Restarting>(status.phase)) {
    out.phase = CodexServerStatus::Phase::restarting;
  } else if (std::holds_alternative<Connector::Status::Starting>(status.phase)) {
    out.phase = CodexServerStatus::Phase::starting;
  } else if (std::holds_alternative<Connector::Status::Ready>(status.phase)) {
    out.phase = CodexServerStatus::Phase::ready;
  }
  out.text = status.text();
  return out;
}

class CodexHostConnector final : public HostCodexConnector {
public:
  explicit CodexHostConnector(CodexConnectorSettings settings) {
    // Held in a local because the app-server client and the connector must run on the same clock.
    auto clock = Clock::required(settings.clock, "CodexHostConnector");
    codex::CodexAppServer::Configuration server;
    server.clientName = "Kestro";
    server.clientVersion = AgentIdentity::bundleVersion();
    server.requestTimeout = std::chrono::seconds(60);
    server.restartDelay = std::chrono::seconds(3);
    // 16 × 1024 × 1024 bytes, that is 16 MiB.
    server.maxLineBytes = 16777216;
    codex::CodexConnector::Configuration configuration;
    configuration.server =
        codex::CodexAppServer::create(settings.executor, settings.launcher, server, clock);
    configuration.store = settings.store;
    configuration.clock = clock;
    // Without an observer the callback stays unset, and no status is converted.
    if (auto observer = settings.statusObserver) {
      // Captures a copy of the observer, since the settings are destroyed once construction ends;
      // it does not refer to this adapter.
      configuration.statusObserver = [observer](const codex::CodexConnector::Status &status) {
        observer(hostStatus(status));
      };
    }
    configuration.tools = settings.tools;
    configuration.registry = settings.taskContexts;
    configuration.sharedDesktop = settings.sharedDesktop;
    configuration.directoryProbe = std::move(settings.directoryProbe);
    connector_ = codex::CodexConnector::make(settings.executor, std::move(configuration));
  }

  std::shared_ptr<TaskConnector> connector() override { return connector_; }
  Awaitable<void> start() override {
    connector_->start();
    co_return;
  }
  Awaitable<void> stop() override { co_await connector_->stop(); }
  Awaitable<bool> prepareForDesktopHandoff() override {
    co_return connector_->prepareForDesktopHandoff();
  }
  // Differs from the desktop handoff in the argument alone: the connector is told that the home is
  // moving.
  Awaitable<bool> prepareForHomeMove() override {
    co_return connector_->prepareForDesktopHandoff(codex::CodexConnector::Handoff::homeMove);
  }

private:
  std::shared_ptr<codex::CodexConnector> connector_;
};

} // namespace

std::shared_ptr<HostClaudeConnector> makeClaudeHostConnector(ClaudeConnectorSettings settings) {
  return std::make_shared<ClaudeHostConnector>(std::move(settings));
}

std::shared_ptr<HostClaudeHooks>
makeClaudeHostHooks(std::optional<std::filesystem::path> claudeHome,
                    std::filesystem::path supportDirectory) {
  // The same fallback as the Claude connector's, so both work on one folder when given the same
  // `claudeHome`.
  return std::make_shared<ClaudeHostHooks>(
      ClaudePaths(claudeHome.value_or(ClaudePaths::defaultClaudeHome())),
      std::move(supportDirectory));
}

std::shared_ptr<HostCodexConnector> makeCodexHostConnector(CodexConnectorSettings settings) {
  return std::make_shared<CodexHostConnector>(std::move(settings));
}

std::shared_ptr<const AgentProcessLauncher>
makeCodexLauncher(std::optional<DesktopBridgeDescriptor> bridge,
                  std::filesystem::path codexHome, std::shared_ptr<Clock> clock) {
  // A bridge takes precedence: no installed Codex program is looked for, and `codexHome` goes
  // unused.
  if (bridge) {
    // The desktop app's app-server, shared through the bridge it published.
    return std::make_shared<codex::CodexBridgeProcessLauncher>(std::move(*bridge),
                                                               std::move(clock));
  }
  auto detected = codex::detectedAppServerLauncher(std::move(clock), std::move(codexHome));
  // Callers must check for null; a missing program is not reported by an exception here.
  if (!detected) {
    return nullptr;
  }
  return std::make_shared<AgentSubprocessLauncher>(std::move(*detected));
}

} // namespace kestro
