#pragma once

// What the host gives the preview manager it makes.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/PreviewTunnelTransport.hpp"

namespace kestro {

struct PreviewManagerSettings {
  // Seconds each call of the relay's preview API may take.
  double apiTimeout = 15;
  // The host's current relay credentials; none once the host is gone.
  std::function<Awaitable<std::optional<RelayCredentials>>()> credentials;
  std::shared_ptr<PreviewTunnelTransport> transport;
  struct DevServers {
    std::optional<std::string> shellPath{};
    double startupTimeout = 60;
    double terminationGrace = 5;
    double pollInterval = 0.25;
  } devServers{};
  std::size_t maxActive = 5;
  struct Tunnel {
    double pingInterval = 30;
    double initialBackoff = 1;
    double maxBackoff = 60;
  } tunnel{};
  double connectWaitTimeout = 5;
  // Called with the task id, the preview id and the origin when the manager ends a preview.
  std::function<void(std::string taskId, std::string previewId, PreviewOrigin origin)> onEnded;
  std::shared_ptr<Clock> clock;
};

} // namespace kestro
