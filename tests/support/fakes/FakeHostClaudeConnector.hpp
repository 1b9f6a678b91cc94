#pragma once

// A Claude Code connector for host tests: serves a fake task connector, records the hook paths
// it is called on, counts what the host asks of it and tells `onEvent` each step ("claude
// restore", "claude restored", "claude stop", "claude stopped"); given a clock, its restore and
// stop each sleep on it for their delay (zero by default) between the two.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/roles/HostClaudeConnector.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {

class FakeHostClaudeConnector : public HostClaudeConnector {
public:
  // Without a clock, the restore and the stop never wait.
  explicit FakeHostClaudeConnector(std::shared_ptr<Clock> clock = nullptr)
      : clock_(std::move(clock)) {}

  std::shared_ptr<FakeTaskConnector> task =
      std::make_shared<FakeTaskConnector>(ConnectorKind::claude);
  Duration restoreDelay{};
  Duration stopDelay{};
  std::vector<std::string> hookPaths;
  // The host asks for the connector only to register it.
  int registrations = 0;
  int restores = 0;
  int stops = 0;
  std::function<void(std::string_view)> onEvent;

  std::shared_ptr<TaskConnector> connector() override {
    ++registrations;
    return task;
  }
  Awaitable<LocalHookServer::Reply> handleHook(LocalHookServer::Request request) override {
    hookPaths.push_back(request.path);
    co_return LocalHookServer::Reply(LocalHookServer::Response{200, "application/json", "{}"});
  }
  Awaitable<void> restoreRecentSessions() override {
    ++restores;
    tell("claude restore");
    co_await wait(restoreDelay);
    tell("claude restored");
  }
  Awaitable<void> stop() override {
    ++stops;
    tell("claude stop");
    co_await wait(stopDelay);
    tell("claude stopped");
  }
  Awaitable<void> shutdown() override { co_return; }

private:
  void tell(std::string_view event) const {
    if (onEvent) {
      onEvent(event);
    }
  }
  Awaitable<void> wait(Duration delay) const {
    if (clock_) {
      co_await clock_->sleepFor(delay);
    }
  }

  std::shared_ptr<Clock> clock_;
};

} // namespace kestro::testing
