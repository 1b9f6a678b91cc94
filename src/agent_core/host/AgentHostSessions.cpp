// The session connectors (Pi, Hermes, OpenClaw, the DeepSeek harness): made with the host or at
// the first sync while paired, registered with the dispatcher once, and stopped or started as the
// pairing and the user's switches change. Every start and stop runs in a task of its own; the
// OpenClaw tasks are chained, each waiting for the one before it.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

namespace {

// A finished Pi or Hermes run reads the matching session observer at once, while the host lives.
Awaitable<void> pollAfterRun(std::weak_ptr<AgentHost> weak, TaskSource source) {
  if (auto host = weak.lock()) {
    co_await host->pollSessionObserver(source);
  }
}

} // namespace

SessionConnectorSettings AgentHost::sessionConnectorSettings() {
  SessionConnectorSettings settings;
  settings.executor = executor_;
  settings.store = store_;
  settings.taskContexts = taskContexts_;
  settings.tools = [tools = toolsConfiguration_] { return tools->get(); };
  settings.home = dependencies_.home;
  settings.clock = clock_;
  settings.directoryProbe = directoryProbe_;
  settings.registry = registry_;
  settings.dshHome = dependencies_.dshHome;
  settings.dshSessionsURL = dependencies_.dshSessionsURL;
  // A connector's health report republishes the list and a snapshot on the main context.
  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  settings.healthChanged = [weak, main] {
    boost::asio::post(main, [weak] {
      auto host = weak.lock();
      if (host && !host->state_->isShuttingDown.get()) {
        host->spawn("connector health refresh",
                    [host]() -> Awaitable<void> { co_await host->connectorHealthChanged(); });
      }
    });
  };
  return settings;
}

void AgentHost::makeSessionServices() {
  if (dependencies_.harnessConnector && dependencies_.dshHome) {
    dshConnector_ = dependencies_.harnessConnector(sessionConnectorSettings());
    if (auto reader = dshConnector_ ? dshConnector_->reader() : nullptr) {
      dispatcher_->registerReader(std::move(reader));
    }
  }
  if (dependencies_.openClawConnector) {
    openClawConnector_ = dependencies_.openClawConnector(sessionConnectorSettings());
    if (auto reader = openClawConnector_ ? openClawConnector_->reader() : nullptr) {
      dispatcher_->registerReader(std::move(reader));
    }
  }
}

void AgentHost::syncSessionConnectors() {
  const bool active = isActiveForPhone();
  auto dispatcher = dispatcher_;

  // Pi and Hermes are made and registered once, at the first sync that finds the host active,
  // whatever their switches say: the dispatcher refuses the commands of a switched-off kind.
  if (active && !sessionConnectorsRegistered_) {
    sessionConnectorsRegistered_ = true;
    if (dependencies_.sessionConnector) {
      std::weak_ptr<AgentHost> weak = weak_from_this();
      for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
        auto &slot = source == TaskSource::pi ? piConnector_ : hermesConnector_;
        if (!slot) {
          SessionConnectorSettings settings = sessionConnectorSettings();
          settings.onRunFinished = [weak, source] { return pollAfterRun(weak, source); };
          slot = dependencies_.sessionConnector(source, std::move(settings));
        }
      }
    }
    spawn("session connector registration",
          [dispatcher, pi = piConnector_, hermes = hermesConnector_]() -> Awaitable<void> {
            if (pi) {
              dispatcher->registerConnector(pi->connector());
            }
            if (hermes) {
              dispatcher->registerConnector(hermes->connector());
            }
            co_return;
          });
  }

  // Off the phone or switched off: the runs in progress end. The connectors stay registered.
  for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
    const ConnectorKind kind = source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes;
    if (active && registry_->isEnabled(kind)) {
      continue;
    }
    auto connector = source == TaskSource::pi ? piConnector_ : hermesConnector_;
    transitions_.sessionStopTasks[source] = spawn(
        source == TaskSource::pi ? "pi stop" : "hermes stop", [connector]() -> Awaitable<void> {
          if (connector) {
            co_await connector->stop();
          }
        });
  }

  syncAcpCommands(active);

  // The harness: registered once; off the phone its agent processes end, while its run loop
  // keeps reading desktop sessions.
  if (auto harness = dshConnector_) {
    if (active) {
      if (!dshRegistered_) {
        dshRegistered_ = true;
        spawn("harness registration", [dispatcher, harness]() -> Awaitable<void> {
          dispatcher->registerConnector(harness->connector());
          co_return;
        });
      }
    } else {
      spawn("harness subprocesses stop",
            [harness]() -> Awaitable<void> { co_await harness->stopSubprocesses(); });
    }
  }

  // OpenClaw runs while active, switched on and installed; each start registers it again.
  if (auto openClaw = openClawConnector_) {
    const bool run = active && registry_->isEnabled(ConnectorKind::openclaw) &&
                     registry_->isAvailable(ConnectorKind::openclaw);
    TaskHandle previous = transitions_.openClawTransition;
    if (run && !openClawRunning_) {
      openClawRunning_ = true;
      transitions_.openClawTransition =
          spawn("openclaw start", [previous, dispatcher, openClaw]() -> Awaitable<void> {
            if (previous) {
              co_await previous.join();
            }
            dispatcher->registerConnector(openClaw->connector());
            co_await openClaw->start();
          });
    } else if (!run && openClawRunning_) {
      openClawRunning_ = false;
      transitions_.openClawTransition =
          spawn("openclaw stop", [previous, openClaw]() -> Awaitable<void> {
            if (previous) {
              co_await previous.join();
            }
            co_await openClaw->stop();
          });
    }
  }
}

Awaitable<void> AgentHost::shutdownSessions() {
  auto self = shared_from_this();
  // Copies: the maps may change while this waits.
  const auto observers = sessionObservers_;
  const auto observerTransitions = transitions_.sessionObserverTransitions;
  for (const auto &[source, observer] : observers) {
    auto found = observerTransitions.find(source);
    if (found != observerTransitions.end() && found->second) {
      co_await found->second.join();
    }
    co_await observer->shutdown();
  }
  if (auto observer = codexObserver_) {
    observer->stop();
  }

  const auto stopTasks = transitions_.sessionStopTasks;
  for (const auto &[source, task] : stopTasks) {
    if (task) {
      co_await task.join();
    }
  }
  for (auto connector : {piConnector_, hermesConnector_}) {
    if (connector) {
      co_await connector->stop();
    }
  }

  if (auto openClaw = openClawConnector_) {
    if (TaskHandle previous = transitions_.openClawTransition) {
      co_await previous.join();
    }
    openClawRunning_ = false;
    co_await openClaw->stop();
  }
  if (auto harness = dshConnector_) {
    if (TaskHandle previous = transitions_.dshTransition) {
      co_await previous.join();
    }
    dshRunning_ = false;
    co_await harness->shutdown();
  }
}

} // namespace kestro
