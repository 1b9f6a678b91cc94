#pragma once

// What the host gives the preview manager it makes.

#include <chrono>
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
  // How long each call of the relay's preview API may take, cut to whole seconds.
  Duration apiTimeout = std::chrono::seconds(15);
  // The host's current relay credentials; none once the host is gone.
  std::function<Awaitable<std::optional<RelayCredentials>>()> credentials;
  std::shared_ptr<PreviewTunnelTransport> transport;
  struct DevServers {
    std::optional<std::string> shellPath{};
    Duration startupTimeout = std::chrono::seconds(60);
    Duration terminationGrace = std::chrono::seconds(5);
    Duration pollInterval = std::chrono::milliseconds(250);
  } devServers{};
  std::size_t maxActive = 5;
  struct Tunnel {
    Duration pingInterval = std::chrono::seconds(30);
    Duration initialBackoff = std::chrono::seconds(1);
    Duration maxBackoff = std::chrono::seconds(60);
  } tunnel{};
  Duration connectWaitTimeout = std::chrono::seconds(5);
  // Called with the task id, the preview id and the origin when the manager ends a preview.
  std::function<void(std::string taskId, std::string previewId, PreviewOrigin origin)> onEnded;
  std::shared_ptr<Clock> clock;
};

} // namespace kestro
