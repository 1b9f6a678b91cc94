#pragma once

// The session connectors under the host's supervision (Pi, Hermes, OpenClaw, the DeepSeek
// harness) and the session observers of Pi and Hermes.
//
// The harness and OpenClaw connectors are made with the host, Pi and Hermes at the first sync
// while paired; each is registered with the dispatcher once and stopped or started as the pairing
// and the user's switches change. Every start and stop runs in a task of its own; the starts and
// stops of one connector or observer are chained, each waiting for the one before it.
//
// The observers and the harness's run loop run while their kind is switched on and installed,
// paired or not: desktop sessions are read into the store before a phone is paired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/host/families/ConnectorFamily.hpp"
#include "connector_kit/roles/HostDshConnector.hpp"
#include "connector_kit/roles/HostOpenClawConnector.hpp"
#include "connector_kit/roles/HostSessionConnector.hpp"
#include "connector_kit/roles/SessionConnectorSettings.hpp"
#include "connector_kit/store/SessionObserver.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class SessionFamilies : public ConnectorFamily,
                        public std::enable_shared_from_this<SessionFamilies> {
public:
  // The makers of the session connectors and observers; each left empty means its family never
  // runs.
  struct Dependencies {
    // Makes the Pi (source pi) or Hermes (source hermes) connector, at the first sync while
    // paired.
    std::function<std::shared_ptr<HostSessionConnector>(TaskSource, SessionConnectorSettings)>
        connector;
    // Makes what the session observer of source pi or hermes reads, under the home folder; asked
    // once per observer.
    std::function<SessionObserver::Provider(TaskSource, std::string home)> source;
    // Makes the DeepSeek harness connector with the host, when `dshHome` is set.
    std::function<std::shared_ptr<HostDshConnector>(SessionConnectorSettings)> dsh;
    // Makes the OpenClaw gateway connector with the host.
    std::function<std::shared_ptr<HostOpenClawConnector>(SessionConnectorSettings)> openClaw;
    // The harness's home folder and the file of its session index.
    std::optional<std::filesystem::path> dshHome;
    std::optional<std::filesystem::path> dshSessionsURL;
  };

  // The stop and transition work of each connector and observer; a control that stops a
  // connector waits for what is current here.
  struct Transitions {
    std::map<TaskSource, TaskHandle> sessionStopTasks;
    std::map<TaskSource, TaskHandle> sessionObserverTransitions;
    TaskHandle openClawTransition;
    TaskHandle dshTransition;
  };

  // Time between two polls of a Pi or Hermes session observer.
  static constexpr Duration sessionObserverInterval = std::chrono::seconds(3);

  SessionFamilies(ConnectorFamilyContext context, Dependencies dependencies);

  // Makes the harness and OpenClaw connectors, which live as long as the host, and registers
  // their transcript readers.
  void makeServices();
  // Starts or stops the Pi and Hermes observers and the harness's run loop by the switches and
  // install probes, paired or not. Each start or stop waits for the one before it.
  void syncObservers();
  // Registers the session connectors while the host is `active` for phone commands, and stops
  // the agents' processes when it is not.
  void syncConnectors(bool active);
  // One read of a source's observer now, running or not; nothing without an observer.
  Awaitable<void> pollObserver(TaskSource source);
  // The harness's local web port; none without the harness or while it reports none. Never
  // throws.
  Awaitable<std::optional<std::int64_t>> dshWebPort();

  void sync() override;
  TaskHandle stopWork(ConnectorKind kind, int step) const override;
  Awaitable<void> reannounceHealth() override;
  Awaitable<void> shutdown() override;

  Transitions &transitions() { return transitions_; }
  const std::map<TaskSource, std::shared_ptr<SessionObserver>> &observers() const {
    return observers_;
  }
  const std::shared_ptr<HostSessionConnector> &piConnector() const { return piConnector_; }
  const std::shared_ptr<HostSessionConnector> &hermesConnector() const { return hermesConnector_; }
  const std::shared_ptr<HostDshConnector> &dshConnector() const { return dshConnector_; }
  const std::shared_ptr<HostOpenClawConnector> &openClawConnector() const {
    return openClawConnector_;
  }
  bool connectorsRegistered() const { return connectorsRegistered_; }
  bool openClawRunning() const { return openClawRunning_; }
  bool dshRunning() const { return dshRunning_; }
  bool dshRegistered() const { return dshRegistered_; }

private:
  FamilySupervision &supervision() const { return *context_.supervision; }
  SessionConnectorSettings connectorSettings();
  void registerConnectorsOnce();
  void stopRunsOffThePhone(bool active);
  void syncDshCommands(bool active);
  void syncOpenClaw(bool active);
  std::shared_ptr<SessionObserver> makeObserver(TaskSource source);
  void syncDshObservation();
  // Whether the registry reports the kind enabled and installed, while not shutting down.
  bool isObserved(ConnectorKind kind) const;

  ConnectorFamilyContext context_;
  Dependencies dependencies_;
  PlatformLogger log_;
  Transitions transitions_;
  std::map<TaskSource, std::shared_ptr<SessionObserver>> observers_;
  std::shared_ptr<HostSessionConnector> piConnector_;
  std::shared_ptr<HostSessionConnector> hermesConnector_;
  std::shared_ptr<HostDshConnector> dshConnector_;
  std::shared_ptr<HostOpenClawConnector> openClawConnector_;
  bool connectorsRegistered_ = false;
  bool openClawRunning_ = false;
  bool dshRunning_ = false;
  bool dshRegistered_ = false;
};

} // namespace kestro
