/*
 * Adapts the Codex connector, launcher and observer to the interfaces the host works with.
 * Settings are translated into the connector's own configuration once, at construction, and later
 * calls are forwarded to it. Status travels the other way: callbacks wrapped here convert the
 * Codex status types into the host's before they reach the caller. The launcher is made
 * separately, and a caller passes it in through the connector settings.
 */
#include "connectors/codex/CodexHostConnector.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "connector_kit/process/AgentSubprocessLauncher.hpp"
#include "connector_kit/system/AgentIdentity.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexBridgeProcess.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "connectors/codex/CodexObserver.hpp"

namespace kestro {

namespace {

// A phase other than these three leaves `out.phase` at its default; the text is copied in every
// case.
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
    // The same clock goes to the app-server client and the connector, so both measure time alike.
    auto clock = Clock::required(settings.clock, "CodexHostConnector");
    codex::CodexAppServer::Configuration server;
    server.clientName = "Kestro";
    server.clientVersion = AgentIdentity::bundleVersion();
    server.requestTimeout = std::chrono::seconds(60);
    server.restartDelay = std::chrono::seconds(3);
    // 16 * 1024 * 1024, the same limit `BridgeLineBuffer` puts on a line passing through the
    // desktop bridge.
    server.maxLineBytes = 16777216;
    codex::CodexConnector::Configuration configuration;
    configuration.server =
        codex::CodexAppServer::create(settings.executor, settings.launcher, server, clock);
    configuration.store = settings.store;
    configuration.clock = clock;
    // Wrapped only when the host gave an observer; otherwise the connector's own callback stays
    // unset.
    if (auto observer = settings.statusObserver) {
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
  // Nothing is awaited here: the coroutine completes as soon as the connector's `start` returns.
  Awaitable<void> start() override {
    connector_->start();
    co_return;
  }
  Awaitable<void> stop() override { co_await connector_->stop(); }
  Awaitable<bool> prepareForDesktopHandoff() override {
    co_return connector_->prepareForDesktopHandoff();
  }
  // The same preparation as for a desktop handoff, told apart only by the `homeMove` argument.
  Awaitable<bool> prepareForHomeMove() override {
    co_return connector_->prepareForDesktopHandoff(codex::CodexConnector::Handoff::homeMove);
  }

private:
  std::shared_ptr<codex::CodexConnector> connector_;
};

} // namespace

std::shared_ptr<HostCodexConnector> makeCodexHostConnector(CodexConnectorSettings settings) {
  return std::make_shared<CodexHostConnector>(std::move(settings));
}

std::shared_ptr<const AgentProcessLauncher>
makeCodexLauncher(std::optional<DesktopBridgeDescriptor> bridge, std::filesystem::path codexHome,
                  std::shared_ptr<Clock> clock) {
  // A descriptor takes precedence: no installed program is looked for, and `codexHome` is not
  // used.
  if (bridge) {
    // The desktop app's app-server, shared through the bridge it published.
    return std::make_shared<codex::CodexBridgeProcessLauncher>(std::move(*bridge),
                                                               std::move(clock));
  }
  auto detected = codex::detectedAppServerLauncher(std::move(clock), std::move(codexHome));
  if (!detected) {
    return nullptr;
  }
  return std::make_shared<AgentSubprocessLauncher>(std::move(*detected));
}

std::shared_ptr<HostCodexObserver> makeCodexHostObserver(CodexObserverSettings settings) {
  auto clock = Clock::required(settings.clock, "CodexHostObserver");
  // Looked at before every read, so a moved Codex home applies at the next poll.
  auto availability = [codexHome = settings.codexHome, clock] {
    return codex::CodexObserver::availability(codexHome->get(), clock);
  };
  auto status = [report = settings.status](const codex::CodexObserver::Status &status) {
    // Tested inside the wrapper, so the observer gets a callable even when the host wants no
    // status; reports are then dropped.
    if (report) {
      report(CodexObserverStatus{status.text, status.pendingCount});
    }
  };
  return codex::CodexObserver::make(settings.executor, settings.store, std::move(availability),
                                    settings.interval, std::move(status), clock);
}

} // namespace kestro
