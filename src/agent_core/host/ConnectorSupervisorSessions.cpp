// The session connectors (Pi, Hermes, OpenClaw, the DeepSeek harness): made with the host or at
// the first sync while paired, registered with the dispatcher once, and stopped or started as the
// pairing and the user's switches change. Every start and stop runs in a task of its own; the
// OpenClaw tasks are chained, each waiting for the one before it.

#include "agent_core/host/ConnectorSupervisor.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

namespace {

// A finished Pi or Hermes run reads the matching session observer at once, while the host lives.
Awaitable<void> pollAfterRun(std::weak_ptr<ConnectorSupervisor> weak, TaskSource source) {
  if (auto supervisor = weak.lock()) {
    co_await supervisor->pollSessionObserver(source);
  }
}

} // namespace

SessionConnectorSettings ConnectorSupervisor::sessionConnectorSettings() {
  SessionConnectorSettings settings;
  settings.executor = executor_;
  settings.store = store_;
  settings.taskContexts = taskContexts_;
  settings.tools = tools();
  settings.home = dependencies_.home;
  settings.clock = clock_;
  settings.directoryProbe = directoryProbe_;
  settings.registry = registry_;
  settings.dshHome = dependencies_.dshHome;
  settings.dshSessionsURL = dependencies_.dshSessionsURL;
  // A connector's health report republishes the list and a snapshot on the main context.
  settings.healthChanged =
      onMainWhileRunning("connector health refresh", &ConnectorSupervisor::connectorHealthChanged);
  return settings;
}

void ConnectorSupervisor::makeSessionServices() {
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

void ConnectorSupervisor::syncSessionConnectors() {
  const bool active = state_->isActiveForPhone();
  if (active) {
    registerSessionConnectorsOnce();
  }
  stopSessionRunsOffThePhone(active);
  syncAcpCommands(active);
  syncHarnessCommands(active);
  syncOpenClaw(active);
}

void ConnectorSupervisor::registerSessionConnectorsOnce() {
  // Pi and Hermes are made and registered once, at the first sync that finds the host active,
  // whatever their switches say: the dispatcher refuses the commands of a switched-off kind.
  if (sessionConnectorsRegistered_) {
    return;
  }
  sessionConnectorsRegistered_ = true;
  if (dependencies_.sessionConnector) {
    std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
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
        [dispatcher = dispatcher_, pi = piConnector_,
         hermes = hermesConnector_]() -> Awaitable<void> {
          if (pi) {
            dispatcher->registerConnector(pi->connector());
          }
          if (hermes) {
            dispatcher->registerConnector(hermes->connector());
          }
          co_return;
        });
}

void ConnectorSupervisor::stopSessionRunsOffThePhone(bool active) {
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
}

void ConnectorSupervisor::syncHarnessCommands(bool active) {
  // The harness: registered once; off the phone its agent processes end, while its run loop
  // keeps reading desktop sessions.
  auto harness = dshConnector_;
  if (!harness) {
    return;
  }
  if (!active) {
    spawn("harness subprocesses stop",
          [harness]() -> Awaitable<void> { co_await harness->stopSubprocesses(); });
  } else if (!dshRegistered_) {
    dshRegistered_ = true;
    spawn("harness registration", [dispatcher = dispatcher_, harness]() -> Awaitable<void> {
      dispatcher->registerConnector(harness->connector());
      co_return;
    });
  }
}

void ConnectorSupervisor::syncOpenClaw(bool active) {
  // OpenClaw runs while active, switched on and installed; each start registers it again.
  auto openClaw = openClawConnector_;
  if (!openClaw) {
    return;
  }
  const bool run = active && registry_->isEnabled(ConnectorKind::openclaw) &&
                   registry_->isAvailable(ConnectorKind::openclaw);
  TaskHandle previous = transitions_.openClawTransition;
  if (run && !openClawRunning_) {
    openClawRunning_ = true;
    transitions_.openClawTransition = spawn(
        "openclaw start", [previous, dispatcher = dispatcher_, openClaw]() -> Awaitable<void> {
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

Awaitable<void> ConnectorSupervisor::shutdownSessions() {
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

// ---- session observers --------------------------------------------------------------------------
//
// The session observers: the Codex observer, which runs from the host's start to its shutdown,
// the Pi and Hermes observers and the harness's run loop, which run while their kind is switched
// on and installed. None depends on the pairing: desktop sessions are read into the store before
// a phone is paired. Starts and stops of one observer are chained, each waiting for the one
// before it.

namespace {

Awaitable<Duration> codexPollInterval(std::shared_ptr<AgentSettings> settings) {
  co_return settings->pollInterval.get();
}

Awaitable<Duration> sessionPollInterval() {
  co_return ConnectorSupervisor::sessionObserverInterval;
}

ConnectorKind observedKind(TaskSource source) {
  return source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes;
}

} // namespace

bool ConnectorSupervisor::isObserved(ConnectorKind kind) const {
  return !state_->isShuttingDown.get() && registry_->isEnabled(kind) &&
         registry_->isAvailable(kind);
}

void ConnectorSupervisor::startObserving() {
  if (!codexObserver_ && dependencies_.codexObserver) {
    CodexObserverSettings settings;
    settings.executor = executor_;
    settings.store = store_;
    settings.clock = clock_;
    settings.codexHome = codexHome_;
    // Read before every wait, so a changed setting applies at the next poll.
    settings.interval = [settings = settings_] { return codexPollInterval(settings); };
    std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
    Executor main = executor_;
    settings.status = [weak, main](const CodexObserverStatus &status) {
      boost::asio::post(main, [weak, status] {
        auto supervisor = weak.lock();
        if (!supervisor) {
          return;
        }
        supervisor->codexStatus_.set(status.text);
        if (supervisor->pendingCount_.get() != status.pendingCount) {
          supervisor->pendingCount_.set(status.pendingCount);
        }
        if (!supervisor->state_->isShuttingDown.get()) {
          supervisor->spawn("codex status refresh", [supervisor]() -> Awaitable<void> {
            co_await supervisor->refreshConnectorInfos();
          });
        }
      });
    };
    codexObserver_ = dependencies_.codexObserver(std::move(settings));
    if (auto observer = codexObserver_) {
      spawn("codex observer start", [observer]() -> Awaitable<void> {
        observer->start();
        co_return;
      });
    }
  }
  syncSessionObservers();
}

void ConnectorSupervisor::syncSessionObservers() {
  for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
    TaskHandle previous;
    if (auto found = transitions_.sessionObserverTransitions.find(source);
        found != transitions_.sessionObserverTransitions.end()) {
      previous = found->second;
    }
    std::shared_ptr<SessionObserver> observer;
    if (auto found = sessionObservers_.find(source); found != sessionObservers_.end()) {
      observer = found->second;
    }
    if (isObserved(observedKind(source))) {
      if (!observer) {
        observer = makeSessionObserver(source);
        if (!observer) {
          continue;
        }
        sessionObservers_[source] = observer;
      }
      // Issued at every sync: a start does nothing while the observer runs.
      transitions_.sessionObserverTransitions[source] =
          spawn("session observer start", [previous, observer]() -> Awaitable<void> {
            if (previous) {
              co_await previous.join();
            }
            observer->start();
          });
    } else if (observer) {
      // The observer stays, with its caches, for a later start.
      transitions_.sessionObserverTransitions[source] =
          spawn("session observer stop", [previous, observer]() -> Awaitable<void> {
            if (previous) {
              co_await previous.join();
            }
            observer->stop();
          });
    }
  }
  syncDshObservation();
}

std::shared_ptr<SessionObserver> ConnectorSupervisor::makeSessionObserver(TaskSource source) {
  if (!dependencies_.sessionSource) {
    return nullptr;
  }
  SessionObserver::Provider provider = dependencies_.sessionSource(source, dependencies_.home);
  if (!provider) {
    return nullptr;
  }
  // Every status report republishes the connector list, while the host lives.
  std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
  Executor main = executor_;
  auto status = [weak, main](const std::string &) {
    boost::asio::post(main, [weak] {
      auto supervisor = weak.lock();
      if (supervisor && !supervisor->state_->isShuttingDown.get()) {
        supervisor->spawn("session observer status refresh", [supervisor]() -> Awaitable<void> {
          co_await supervisor->refreshConnectorInfos();
        });
      }
    });
  };
  return SessionObserver::make(executor_, source, store_, std::move(provider), sessionPollInterval,
                               std::move(status), clock_);
}

Awaitable<void> ConnectorSupervisor::pollSessionObserver(TaskSource source) {
  auto self = shared_from_this();
  auto found = sessionObservers_.find(source);
  if (found == sessionObservers_.end()) {
    co_return;
  }
  // Read once even while stopped: a run just ended and its session changed.
  auto observer = found->second;
  co_await observer->pollOnce();
}

void ConnectorSupervisor::syncDshObservation() {
  auto harness = dshConnector_;
  if (!harness) {
    return;
  }
  const bool wanted = isObserved(ConnectorKind::dsh);
  TaskHandle previous = transitions_.dshTransition;
  if (wanted && !dshRunning_) {
    dshRunning_ = true;
    transitions_.dshTransition = spawn("harness start", [previous, harness]() -> Awaitable<void> {
      if (previous) {
        co_await previous.join();
      }
      co_await harness->start();
    });
  } else if (!wanted && dshRunning_) {
    dshRunning_ = false;
    // Once the loop ends, the phone gets a snapshot without the harness's sessions.
    std::weak_ptr<ConnectorSupervisor> weak = weak_from_this();
    transitions_.dshTransition =
        spawn("harness stop", [previous, harness, weak]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          co_await harness->stop();
          if (auto supervisor = weak.lock()) {
            co_await supervisor->refreshConnectorInfos();
            supervisor->store_->broadcastSnapshot();
          }
        });
  }
}

} // namespace kestro
