#pragma once

// The ACP side under the host's supervision: made once at start, kept in line with discovery, and
// handed to the dispatcher while the host is paired.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/host/families/ConnectorFamily.hpp"
#include "connector_kit/roles/HostAcpSide.hpp"
#include "async/Observable.hpp"
#include "async/ObservableView.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class AcpFamily : public ConnectorFamily, public std::enable_shared_from_this<AcpFamily> {
public:
  // The folders of the ACP side and its maker.
  struct Dependencies {
    std::optional<std::filesystem::path> sessionsURL;
    // Absent: no ACP agent ever runs.
    std::optional<std::filesystem::path> manifestDirectory;
    std::optional<std::string> socketPath;
    // Makes the ACP side (hub, archive, discovery) at start when `manifestDirectory` is set;
    // absent: no ACP agent ever runs.
    std::function<std::shared_ptr<HostAcpSide>(AcpSideSettings)> side;
  };

  AcpFamily(ConnectorFamilyContext context, Dependencies dependencies);

  // Builds the ACP side once, at start; true when it was made now.
  bool start();
  // Runs discovery off the main context and hands its agents to the hub; a discovery overtaken
  // by a newer one is dropped. Never throws.
  Awaitable<void> refreshAgents();
  // Registers the hub with the dispatcher once `paired` is first true; the change from true to
  // false stops the agents' processes.
  void syncCommands(bool paired);
  // Brings the hub's connectors in line with the registry's ACP switches; nothing without a hub.
  Awaitable<void> applyEnabledState();
  // The ids of the agents whose processes run; none without a hub. Never throws.
  Awaitable<std::set<std::string>> runningAgentIds();

  void sync() override;
  TaskHandle stopWork(ConnectorKind kind, int step) const override;
  Awaitable<void> shutdown() override;

  const std::shared_ptr<HostAcpSide> &hub() const { return hub_; }
  ObservableView<std::vector<AcpManifestProblem>> problems() const {
    return ObservableView(problems_);
  }
  bool registered() const { return registered_; }
  bool commandsActive() const { return commandsActive_; }

private:
  FamilySupervision &supervision() const { return *context_.supervision; }

  ConnectorFamilyContext context_;
  Dependencies dependencies_;
  PlatformLogger log_;
  std::shared_ptr<HostAcpSide> hub_;
  bool registered_ = false;
  bool commandsActive_ = false;
  std::int64_t discoveryGeneration_ = 0;
  Observable<std::vector<AcpManifestProblem>> problems_;
};

} // namespace kestro
