#pragma once

// A preview service for host tests: answers the previews the test lists (optionally held at a
// gate), records stops, and keeps the settings the host made it with. Also a tunnel transport
// that is never asked to connect, for hosts that need one to make their preview service.

#include <memory>
#include <string>
#include <vector>

#include "agent_core/services/PreviewManagerSettings.hpp"
#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "support/TestGate.hpp"
#include "util/Error.hpp"

namespace kestro::testing {

class FakePreviewSharing : public PreviewSharing {
public:
  std::vector<ActivePreview> live;
  std::vector<std::string> stopped;
  int activeCalls = 0;
  int stopAllCalls = 0;
  // When set, `active` waits here before it answers.
  std::shared_ptr<TestGate> activeGate;
  PreviewManagerSettings settings;

  Awaitable<Artifact> share(std::string, PreviewOrigin, std::optional<std::string>) override {
    throw Error("the fake preview service shares nothing");
  }
  Awaitable<void> stop(std::string previewId) override {
    stopped.push_back(previewId);
    std::erase_if(live, [&](const ActivePreview &each) { return each.previewId == previewId; });
    co_return;
  }
  Awaitable<std::vector<ActivePreview>> active() override {
    ++activeCalls;
    if (activeGate) {
      co_await activeGate->wait();
    }
    co_return live;
  }
  Awaitable<void> stopAll() override {
    ++stopAllCalls;
    live.clear();
    co_return;
  }
};

class UnusedPreviewTunnelTransport : public PreviewTunnelTransport {
public:
  boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>>
  connect(std::string, WebSocketHeaders) override {
    throw Error("the test's tunnel transport connects nowhere");
  }
};

} // namespace kestro::testing
