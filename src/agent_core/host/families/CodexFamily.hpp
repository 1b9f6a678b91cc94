#pragma once

// The Codex connector under the host's supervision, and the Codex observer. The connector is made
// on demand over its own `codex app-server` or a desktop app's bridge, started and stopped by the
// run rule in one chain (each start waits for the stop before it and each stop for the start),
// and reset when it has to move between the two or to a new Codex home. The observer reads the
// Codex history from the host's start to its shutdown, paired or not.
//
// `statusGeneration_` goes up whenever a connector is made or reset; a status report made under
// an older value is dropped, so a connector on its way out never overwrites the status of the one
// that follows it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector_kit/roles/CodexHomeBox.hpp"
#include "agent_core/host/families/ConnectorFamily.hpp"
#include "connector_kit/roles/HostCodexConnector.hpp"
#include "connector_kit/roles/HostCodexObserver.hpp"
#include "async/Observable.hpp"
#include "async/ObservableView.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class CodexFamily : public ConnectorFamily, public std::enable_shared_from_this<CodexFamily> {
public:
  using LauncherFactory = std::function<std::shared_ptr<const AgentProcessLauncher>(
      std::optional<DesktopBridgeDescriptor> bridge, std::filesystem::path codexHome,
      std::shared_ptr<Clock> clock)>;

  struct Dependencies {
    // The Codex home the catalogue's probe, the observer and the connectors read; the host makes
    // it from its settings when it is made.
    std::shared_ptr<CodexHomeBox> home;
    // Makes a Codex connector; absent: the Codex connector never runs on this host.
    std::function<std::shared_ptr<HostCodexConnector>(CodexConnectorSettings)> connector;
    // How to reach Codex: the bridge of a descriptor, else `codex app-server` working in the
    // given Codex home, on the host's clock; none when there is no way. Absent: Codex is never
    // reached.
    LauncherFactory launcher;
    // The descriptor the desktop bridge published, whether its process still runs or not.
    std::function<std::optional<DesktopBridgeDescriptor>()> bridgeDescriptor;
    // Whether the bridge a descriptor names answers ready, within a limit on the host's clock.
    std::function<Awaitable<bool>(DesktopBridgeDescriptor, std::shared_ptr<Clock>)> bridgeReady;
    // Whether a process with this id runs.
    std::function<bool(std::int32_t)> processExists;
    // Makes the Codex observer at start.
    std::function<std::shared_ptr<HostCodexObserver>(CodexObserverSettings)> observer;
  };

  // The stop work a control that stops the connector waits for.
  struct Transitions {
    TaskHandle stopTask;
  };

  static constexpr std::string_view initialStatus = "尚未读取 Codex";
  static constexpr std::string_view binaryMissingText =
      "未找到 codex 可执行文件，无法执行命令，只能只读展示";
  // The wait for a desktop bridge: this many passes, each ending with this pause.
  static constexpr int bridgeWaitPasses = 100;
  static constexpr Duration bridgeWaitPause = std::chrono::milliseconds(200);
  // The limit of each bridge status probe.
  static constexpr Duration bridgeProbeTimeout = std::chrono::seconds(1);

  CodexFamily(ConnectorFamilyContext context, Dependencies dependencies);

  // Makes and starts the Codex observer once.
  void startObserving();
  // One read of the Codex observer now; nothing without one.
  Awaitable<void> pollObserver();
  // Not shutting down, paired, not replaced at the relay, and Codex switched on.
  bool shouldRun() const;

  // The published bridge descriptor when its process runs, read afresh.
  std::optional<DesktopBridgeDescriptor> liveBridgeDescriptor() const;
  // Takes the connector down for a move between its own app-server and a desktop bridge; false
  // when the move may not go on (shutting down, another move, a busy connector).
  Awaitable<bool> prepareDesktopLaunch();
  // Brings the connector up after a prepare; with `waitForBridge` waits up to about 20 s for it
  // to be ready on the live bridge. True when the move is complete.
  Awaitable<bool> finishDesktopLaunch(bool waitForBridge);
  // Compares the live bridge with the connector's and moves the connector when they differ;
  // part of every sharing refresh.
  Awaitable<void> reconcileDesktopBridge();
  // Stops and drops the connector; the next start makes a new one.
  Awaitable<void> resetConnector();
  // The Codex home setting changed: applies it, re-reads the probes and the Codex history, and
  // moves a connector that runs its own app-server to the new home once none of its turns is
  // live (at once when idle, otherwise after the last live turn ends), so no turn is cut off.
  void homeChanged();
  // Restarts a connector on its own app-server in the new Codex home when a home change waits
  // and no turn of it is live; otherwise the move keeps waiting. Tried after the change, at each
  // status report of the connector (a turn's end changes it) and in the sharing upkeep.
  Awaitable<void> moveToNewHomeIfIdle();
  // Whether a desktop bridge answers ready for this descriptor: POST /status on loopback with its
  // token, within a second. The token is never logged.
  static Awaitable<bool> probeBridge(DesktopBridgeDescriptor descriptor,
                                     std::shared_ptr<Clock> clock);
  // The Codex line of the status report; none unless Codex should run.
  std::optional<std::string> serverSummary() const;
  bool desktopBridgeReady() const;

  void sync() override;
  TaskHandle stopWork(ConnectorKind kind, int step) const override;
  // The chain ends, then the connector and the observer stop.
  Awaitable<void> shutdown() override;

  Transitions &transitions() { return transitions_; }
  const std::shared_ptr<CodexHomeBox> &home() const { return dependencies_.home; }
  const std::shared_ptr<HostCodexConnector> &connector() const { return connector_; }
  const std::shared_ptr<HostCodexObserver> &observer() const { return observer_; }
  // The observer's one-line status.
  ObservableView<std::string> status() const { return ObservableView(status_); }
  bool running() const { return running_; }
  ObservableView<std::optional<CodexServerStatus>> serverStatus() const {
    return ObservableView(serverStatus_);
  }
  ObservableView<bool> binaryMissing() const { return ObservableView(binaryMissing_); }
  std::int64_t statusGeneration() const { return statusGeneration_; }
  // A home change waits for the connector's live turns to end.
  bool homeMovePending() const { return homeMovePending_; }
  bool usingDesktopBridge() const { return usingDesktopBridge_; }
  const std::optional<DesktopBridgeDescriptor> &bridgeDescriptor() const {
    return bridgeDescriptor_;
  }
  const std::optional<DesktopBridgeDescriptor> &failedBridgeDescriptor() const {
    return failedBridgeDescriptor_;
  }
  bool bridgeLaunching() const { return bridgeLaunching_; }
  bool bridgeAwaitingDesktop() const { return bridgeAwaitingDesktop_; }

private:
  FamilySupervision &supervision() const { return *context_.supervision; }
  void start(std::optional<DesktopBridgeDescriptor> bridge);
  void stop();
  std::shared_ptr<HostCodexConnector>
  makeConnectorIfNeeded(std::optional<DesktopBridgeDescriptor> bridge);
  // The desktop move's two halves without the clean-up after a cancellation.
  Awaitable<bool> prepareMove();
  Awaitable<bool> finishMove(bool waitForBridge);
  // The last step of the desktop move: a connector on the host's own app-server.
  Awaitable<bool> fallBackFromBridge(bool waitForBridge,
                                     std::optional<DesktopBridgeDescriptor> live);

  ConnectorFamilyContext context_;
  Dependencies dependencies_;
  PlatformLogger log_;
  Transitions transitions_;
  std::shared_ptr<HostCodexObserver> observer_;
  Observable<std::string> status_{std::string(initialStatus)};
  std::shared_ptr<HostCodexConnector> connector_;
  bool running_ = false;
  TaskHandle startTask_;
  Observable<std::optional<CodexServerStatus>> serverStatus_;
  Observable<bool> binaryMissing_{false};
  // Status reports of a connector made under an older value are dropped.
  std::int64_t statusGeneration_ = 0;
  bool usingDesktopBridge_ = false;
  std::optional<DesktopBridgeDescriptor> bridgeDescriptor_;
  std::optional<DesktopBridgeDescriptor> failedBridgeDescriptor_;
  bool bridgeLaunching_ = false;
  bool bridgeAwaitingDesktop_ = false;
  bool homeMovePending_ = false;
  bool homeMoving_ = false;
};

} // namespace kestro
