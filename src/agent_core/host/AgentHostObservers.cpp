// The session observers: the Codex observer, which runs from the host's start to its shutdown,
// the Pi and Hermes observers and the harness's run loop, which run while their kind is switched
// on and installed. None depends on the pairing: desktop sessions are read into the store before
// a phone is paired. Starts and stops of one observer are chained, each waiting for the one
// before it.

#include "agent_core/host/AgentHost.hpp"

#include <boost/asio/post.hpp>

namespace kestro {

namespace {

Awaitable<double> codexPollInterval(std::shared_ptr<AgentSettings> settings) {
  co_return settings->pollIntervalSeconds.get();
}

Awaitable<double> sessionPollInterval() { co_return AgentHost::sessionObserverInterval; }

ConnectorKind observedKind(TaskSource source) {
  return source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes;
}

} // namespace

bool AgentHost::isObserved(ConnectorKind kind) const {
  return !state_->isShuttingDown.get() && registry_->isEnabled(kind) && registry_->isAvailable(kind);
}

void AgentHost::startObserving() {
  if (!codexObserver_ && dependencies_.codexObserver) {
    CodexObserverSettings settings;
    settings.executor = executor_;
    settings.store = store_;
    settings.clock = clock_;
    settings.codexHome = codexHome_;
    // Read before every wait, so a changed setting applies at the next poll.
    settings.interval = [settings = settings_] { return codexPollInterval(settings); };
    std::weak_ptr<AgentHost> weak = weak_from_this();
    Executor main = executor_;
    settings.status = [weak, main](const CodexObserverStatus &status) {
      boost::asio::post(main, [weak, status] {
        auto host = weak.lock();
        if (!host) {
          return;
        }
        host->codexStatus_.set(status.text);
        if (host->pendingCount_.get() != status.pendingCount) {
          host->pendingCount_.set(status.pendingCount);
        }
        if (!host->state_->isShuttingDown.get()) {
          host->spawn("codex status refresh",
                      [host]() -> Awaitable<void> { co_await host->refreshConnectorInfos(); });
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

void AgentHost::syncSessionObservers() {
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

std::shared_ptr<SessionObserver> AgentHost::makeSessionObserver(TaskSource source) {
  if (!dependencies_.sessionSource) {
    return nullptr;
  }
  SessionObserver::Provider provider = dependencies_.sessionSource(source, dependencies_.home);
  if (!provider) {
    return nullptr;
  }
  // Every status report republishes the connector list, while the host lives.
  std::weak_ptr<AgentHost> weak = weak_from_this();
  Executor main = executor_;
  auto status = [weak, main](const std::string &) {
    boost::asio::post(main, [weak] {
      auto host = weak.lock();
      if (host && !host->state_->isShuttingDown.get()) {
        host->spawn("session observer status refresh",
                    [host]() -> Awaitable<void> { co_await host->refreshConnectorInfos(); });
      }
    });
  };
  return SessionObserver::make(executor_, source, store_, std::move(provider), sessionPollInterval,
                               std::move(status), clock_);
}

Awaitable<void> AgentHost::pollSessionObserver(TaskSource source) {
  auto self = shared_from_this();
  auto found = sessionObservers_.find(source);
  if (found == sessionObservers_.end()) {
    co_return;
  }
  // Read once even while stopped: a run just ended and its session changed.
  auto observer = found->second;
  co_await observer->pollOnce();
}

void AgentHost::syncDshObservation() {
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
    std::weak_ptr<AgentHost> weak = weak_from_this();
    transitions_.dshTransition =
        spawn("harness stop", [previous, harness, weak]() -> Awaitable<void> {
          if (previous) {
            co_await previous.join();
          }
          co_await harness->stop();
          if (auto host = weak.lock()) {
            co_await host->refreshConnectorInfos();
            host->store()->broadcastSnapshot();
          }
        });
  }
}

} // namespace kestro
