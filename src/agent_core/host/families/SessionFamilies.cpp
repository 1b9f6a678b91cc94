/*
 * Keeps the Pi, Hermes, OpenClaw and harness connectors, and the Pi and Hermes session observers,
 * in line with pairing, switches and install probes. A sync handles the observers first and the
 * connectors second, spawning work on the supervisor instead of waiting for it. Starts and stops
 * of the observers, OpenClaw and the harness loop form chains: each new task joins the handle
 * stored before it, so they take effect in the order they were issued. The same handles let
 * stopWork give a control something to wait for, and shutdown joins them before its final stops.
 * Until makeServices has run, a sync skips the harness and OpenClaw.
 */
#include "agent_core/host/families/SessionFamilies.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

namespace {

// A finished Pi or Hermes run reads the matching session observer at once, while the host lives.
Awaitable<void> pollAfterRun(std::weak_ptr<SessionFamilies> weak, TaskSource source) {
  // The connector that holds this callback belongs to the family, so a strong reference would form
  // a cycle. Once the family is gone, a finishing run simply triggers no read.
  if (auto family = weak.lock()) {
    co_await family->pollObserver(source);
  }
}

Awaitable<Duration> sessionPollInterval() { co_return SessionFamilies::sessionObserverInterval; }

// Every source other than pi maps to hermes, so callers may pass only those two.
ConnectorKind observedKind(TaskSource source) {
  return source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes;
}

} // namespace

SessionFamilies::SessionFamilies(ConnectorFamilyContext context, Dependencies dependencies)
    : context_(std::move(context)), dependencies_(std::move(dependencies)),
      log_(PlatformLogger::agent("model")) {}

// Builds a fresh value for each connector, so a caller can add its own fields, as
// registerConnectorsOnce does with onRunFinished, without affecting the others.
SessionConnectorSettings SessionFamilies::connectorSettings() {
  SessionConnectorSettings settings;
  settings.executor = context_.executor;
  settings.store = context_.store;
  settings.taskContexts = context_.taskContexts;
  settings.tools = context_.tools;
  settings.home = context_.home;
  settings.clock = context_.clock;
  settings.directoryProbe = context_.directoryProbe;
  settings.registry = context_.registry;
  settings.dshHome = dependencies_.dshHome;
  settings.dshSessionsURL = dependencies_.dshSessionsURL;
  // A connector's health report republishes the list and a snapshot on the main context.
  settings.healthChanged = supervision().onMainWhileRunning(
      "connector health refresh", &FamilySupervision::connectorHealthChanged);
  return settings;
}

// The harness needs both a maker and a home folder, OpenClaw only a maker. Readers are registered
// here whatever the pairing state, while the connectors themselves wait for an active sync. A
// maker that returns null and a connector without a reader are both skipped.
void SessionFamilies::makeServices() {
  if (dependencies_.dsh && dependencies_.dshHome) {
    dshConnector_ = dependencies_.dsh(connectorSettings());
    if (auto reader = dshConnector_ ? dshConnector_->reader() : nullptr) {
      context_.dispatcher->registerReader(std::move(reader));
    }
  }
  if (dependencies_.openClaw) {
    openClawConnector_ = dependencies_.openClaw(connectorSettings());
    if (auto reader = openClawConnector_ ? openClawConnector_->reader() : nullptr) {
      context_.dispatcher->registerReader(std::move(reader));
    }
  }
}

// Only the connectors depend on the phone: the observers follow the switch and the install probe,
// so an unpaired host keeps reading session histories.
void SessionFamilies::sync() {
  syncObservers();
  syncConnectors(supervision().isActiveForPhone());
}

// Registration comes first so that the steps after it see the connectors. At a first active sync
// with hermes switched off, for example, its connector already exists when its stop is spawned.
void SessionFamilies::syncConnectors(bool active) {
  if (active) {
    registerConnectorsOnce();
  }
  stopRunsOffThePhone(active);
  syncDshCommands(active);
  syncOpenClaw(active);
}

void SessionFamilies::registerConnectorsOnce() {
  // Pi and Hermes are made and registered once, at the first sync that finds the host active,
  // whatever their switches say: the dispatcher refuses the commands of a switched-off kind.
  if (connectorsRegistered_) {
    return;
  }
  // Set before the maker is consulted, so there is a single attempt: an absent maker, or one that
  // returns null, is not tried again at a later sync.
  connectorsRegistered_ = true;
  if (dependencies_.connector) {
    std::weak_ptr<SessionFamilies> weak = weak_from_this();
    for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
      auto &slot = source == TaskSource::pi ? piConnector_ : hermesConnector_;
      if (!slot) {
        SessionConnectorSettings settings = connectorSettings();
        settings.onRunFinished = [weak, source] { return pollAfterRun(weak, source); };
        slot = dependencies_.connector(source, std::move(settings));
      }
    }
  }
  // The task holds the dispatcher and the connectors directly, so it doesn't depend on the family
  // still being alive when it runs.
  supervision().spawn("session connector registration",
                      [dispatcher = context_.dispatcher, pi = piConnector_,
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

void SessionFamilies::stopRunsOffThePhone(bool active) {
  // Off the phone or switched off: the runs in progress end. The connectors stay registered.
  for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
    // With the host active, pi on and hermes off, pi is skipped and only hermes gets a stop task.
    // With the host inactive, both get one.
    if (active && context_.registry->isEnabled(observedKind(source))) {
      continue;
    }
    auto connector = source == TaskSource::pi ? piConnector_ : hermesConnector_;
    // A new stop is issued at every sync for as long as the condition holds, so the connector's
    // stop has to tolerate repeats. The null check inside covers a host that has never been
    // active, where no connector was made.
    transitions_.sessionStopTasks[source] = supervision().spawn(
        source == TaskSource::pi ? "pi stop" : "hermes stop", [connector]() -> Awaitable<void> {
          if (connector) {
            co_await connector->stop();
          }
        });
  }
}

void SessionFamilies::syncDshCommands(bool active) {
  // The harness: registered once; off the phone its agent processes end, while its run loop
  // keeps reading desktop sessions.
  auto harness = dshConnector_;
  if (!harness) {
    return;
  }
  // Becoming active again restarts nothing here. The harness's run loop is started and stopped by
  // syncDshObservation, which ignores pairing.
  if (!active) {
    supervision().spawn("harness subprocesses stop",
                        [harness]() -> Awaitable<void> { co_await harness->stopSubprocesses(); });
  } else if (!dshRegistered_) {
    dshRegistered_ = true;
    supervision().spawn("harness registration",
                        [dispatcher = context_.dispatcher, harness]() -> Awaitable<void> {
                          dispatcher->registerConnector(harness->connector());
                          co_return;
                        });
  }
}

void SessionFamilies::syncOpenClaw(bool active) {
  // OpenClaw runs while active, switched on and installed; each start registers it again.
  auto openClaw = openClawConnector_;
  if (!openClaw) {
    return;
  }
  const bool run = active && context_.registry->isEnabled(ConnectorKind::openclaw) &&
                   context_.registry->isAvailable(ConnectorKind::openclaw);
  // Copied before the member is overwritten, because the new task has to join the transition it
  // replaces.
  TaskHandle previous = transitions_.openClawTransition;
  if (run && !openClawRunning_) {
    // The flag flips when the start is issued, not when it completes, so a second sync meanwhile
    // issues nothing. If the switch goes off while the start still waits, the stop joins that
    // start and runs after it.
    openClawRunning_ = true;
    transitions_.openClawTransition = supervision().spawn(
        "openclaw start",
        [previous, dispatcher = context_.dispatcher, openClaw]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          dispatcher->registerConnector(openClaw->connector());
          co_await openClaw->start();
        });
  } else if (!run && openClawRunning_) {
    openClawRunning_ = false;
    transitions_.openClawTransition =
        supervision().spawn("openclaw stop", [previous, openClaw]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          co_await openClaw->stop();
        });
  }
}

// Hands out the latest handle issued, which for OpenClaw, the harness and the observers can belong
// to a start. It is the stop only after a sync has acted on the changed switch. For pi, step 0
// gives the connector's stop and any other step the observer's transition; the handle is empty
// when no such task was ever issued.
TaskHandle SessionFamilies::stopWork(ConnectorKind kind, int step) const {
  switch (kind) {
  case ConnectorKind::hermes:
  case ConnectorKind::pi: {
    // The connector's stop, then its observer's transition.
    const TaskSource source = kind == ConnectorKind::pi ? TaskSource::pi : TaskSource::hermes;
    const auto &tasks =
        step == 0 ? transitions_.sessionStopTasks : transitions_.sessionObserverTransitions;
    auto found = tasks.find(source);
    return found == tasks.end() ? TaskHandle() : found->second;
  }
  case ConnectorKind::openclaw:
    return step == 0 ? transitions_.openClawTransition : TaskHandle();
  case ConnectorKind::dsh:
    return step == 0 ? transitions_.dshTransition : TaskHandle();
  default:
    return TaskHandle();
  }
}

Awaitable<void> SessionFamilies::reannounceHealth() {
  // Keeps the family alive across the waits below; the local copies do the same for each
  // connector.
  auto self = shared_from_this();
  // The probes replaced the health the gateway and the harness reported; they report again.
  if (auto openClaw = openClawConnector_) {
    co_await openClaw->reannounceHealth();
  }
  if (auto harness = dshConnector_) {
    co_await harness->reannounceHealth();
  }
}

// A failure is logged and comes back as no port, the same answer as having no harness, so callers
// needn't handle standard exceptions from it.
Awaitable<std::optional<std::int64_t>> SessionFamilies::dshWebPort() {
  auto self = shared_from_this();
  std::optional<std::int64_t> port;
  if (auto harness = dshConnector_) {
    try {
      port = co_await harness->webPort();
    } catch (const std::exception &failure) {
      log_.error(LogMessage() << "harness web port: " << logPublic(failure.what()));
    }
  }
  co_return port;
}

Awaitable<void> SessionFamilies::shutdown() {
  auto self = shared_from_this();
  // Copies: the maps may change while this waits.
  const auto observers = observers_;
  const auto observerTransitions = transitions_.sessionObserverTransitions;
  for (const auto &[source, observer] : observers) {
    auto found = observerTransitions.find(source);
    // Without this join, a start still waiting in the chain could reach an observer that has
    // already been shut down.
    if (found != observerTransitions.end() && found->second) {
      co_await found->second.join();
    }
    co_await observer->shutdown();
  }

  const auto stopTasks = transitions_.sessionStopTasks;
  for (const auto &[source, task] : stopTasks) {
    if (task) {
      co_await task.join();
    }
  }
  for (auto connector : {piConnector_, hermesConnector_}) {
    if (connector) {
      // Stopped directly as well, because a kind that stayed active and switched on throughout
      // never got a stop task above.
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

bool SessionFamilies::isObserved(ConnectorKind kind) const {
  // False for every kind once the shutting-down flag is set, so a late sync can't start an
  // observer or the harness loop again.
  return !supervision().isShuttingDown() && context_.registry->isEnabled(kind) &&
         context_.registry->isAvailable(kind);
}

void SessionFamilies::syncObservers() {
  for (TaskSource source : {TaskSource::pi, TaskSource::hermes}) {
    TaskHandle previous;
    if (auto found = transitions_.sessionObserverTransitions.find(source);
        found != transitions_.sessionObserverTransitions.end()) {
      previous = found->second;
    }
    std::shared_ptr<SessionObserver> observer;
    if (auto found = observers_.find(source); found != observers_.end()) {
      observer = found->second;
    }
    if (isObserved(observedKind(source))) {
      if (!observer) {
        observer = makeObserver(source);
        if (!observer) {
          // Nothing is stored, so the next sync tries to make the observer again.
          continue;
        }
        observers_[source] = observer;
      }
      // Issued at every sync: a start does nothing while the observer runs.
      transitions_.sessionObserverTransitions[source] =
          supervision().spawn("session observer start", [previous, observer]() -> Awaitable<void> {
            // Switching off and on quickly gives start, stop, start, each waiting for the one
            // before. Without the join the stop could land last and leave a wanted observer idle.
            if (previous) {
              co_await previous.join();
            }
            observer->start();
          });
    } else if (observer) {
      // The observer stays, with its caches, for a later start.
      transitions_.sessionObserverTransitions[source] =
          supervision().spawn("session observer stop", [previous, observer]() -> Awaitable<void> {
            if (previous) {
              co_await previous.join();
            }
            observer->stop();
          });
    }
  }
  syncDshObservation();
}

// Returns null when there is no source maker or it has no provider for this source; the caller
// then leaves the source unobserved.
std::shared_ptr<SessionObserver> SessionFamilies::makeObserver(TaskSource source) {
  if (!dependencies_.source) {
    return nullptr;
  }
  SessionObserver::Provider provider = dependencies_.source(source, context_.home);
  if (!provider) {
    return nullptr;
  }
  // Every status report republishes the connector list, while the host lives.
  std::weak_ptr<SessionFamilies> weak = weak_from_this();
  Executor main = context_.executor;
  // The report only posts, and the family is locked inside the posted handler, so its state is
  // touched on the main context whichever thread reports. The weak reference also avoids a cycle,
  // since the family owns the observer.
  auto status = [weak, main](const std::string &) {
    boost::asio::post(main, [weak] {
      auto family = weak.lock();
      if (family && !family->supervision().isShuttingDown()) {
        family->supervision().spawn("session observer status refresh",
                                    [family]() -> Awaitable<void> {
                                      co_await family->supervision().refreshConnectorInfos();
                                    });
      }
    });
  };
  return SessionObserver::make(context_.executor, source, context_.store, std::move(provider),
                               sessionPollInterval, std::move(status), context_.clock);
}

Awaitable<void> SessionFamilies::pollObserver(TaskSource source) {
  auto self = shared_from_this();
  auto found = observers_.find(source);
  // A source that was never observed has no entry, so its finished run triggers no read.
  if (found == observers_.end()) {
    co_return;
  }
  // Read once even while stopped: a run just ended and its session changed.
  auto observer = found->second;
  co_await observer->pollOnce();
}

void SessionFamilies::syncDshObservation() {
  auto harness = dshConnector_;
  if (!harness) {
    return;
  }
  const bool wanted = isObserved(ConnectorKind::dsh);
  TaskHandle previous = transitions_.dshTransition;
  if (wanted && !dshRunning_) {
    // Unlike the Pi and Hermes observers, whose start is issued at every sync, the harness loop is
    // started only on a change, and this flag records the last one issued.
    dshRunning_ = true;
    transitions_.dshTransition =
        supervision().spawn("harness start", [previous, harness]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          co_await harness->start();
        });
  } else if (!wanted && dshRunning_) {
    dshRunning_ = false;
    // Once the loop ends, the phone gets a snapshot without the harness's sessions.
    std::weak_ptr<SessionFamilies> weak = weak_from_this();
    transitions_.dshTransition =
        supervision().spawn("harness stop", [previous, harness, weak]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          co_await harness->stop();
          // Locked only after the stop has finished, so the waiting task doesn't keep the family
          // alive; if it is gone by then, no snapshot is sent.
          if (auto family = weak.lock()) {
            co_await family->supervision().connectorHealthChanged();
          }
        });
  }
}

} // namespace kestro
