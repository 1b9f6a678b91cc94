#pragma once

// The workspace channel for host tests: records what the host asks of it in order, answers a
// remote-control start with a scripted artifact or failure, and counts terminals the test sets.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/services/HostWorkspace.hpp"
#include "agent_core/services/TerminalSessionCounting.hpp"
#include "agent_core/workspace/WorkspaceSettings.hpp"

namespace kestro::testing {

class FakeTerminalSessions : public TerminalSessionCounting {
public:
  std::int64_t live = 0;
  std::function<void(std::int64_t)> observer;

  Awaitable<std::int64_t> liveCount() override { co_return live; }
  Awaitable<void> setObserver(std::function<void(std::int64_t)> newObserver) override {
    observer = std::move(newObserver);
    observer(live);
    co_return;
  }
  // The count changes and the observer hears of it.
  void report(std::int64_t count) {
    live = count;
    if (observer) {
      observer(count);
    }
  }
};

class FakeHostWorkspace : public HostWorkspace {
public:
  // "arm:0", "arm:1", "start:<task>:<title>", "endTerminals", "stopIfIdle", "stop".
  std::vector<std::string> calls;
  std::optional<std::string> sealedAgentId;
  std::optional<PairKey> sealedKey;
  int sealingUpdates = 0;
  Artifact startArtifact;
  std::exception_ptr startFailure;
  std::shared_ptr<FakeTerminalSessions> terminalSessions = std::make_shared<FakeTerminalSessions>();
  WorkspaceSettings settings;

  void setArmed(bool armed) override { calls.push_back(armed ? "arm:1" : "arm:0"); }
  void updateSealing(std::optional<std::string> agentId, std::optional<PairKey> key) override {
    sealedAgentId = std::move(agentId);
    sealedKey = std::move(key);
    ++sealingUpdates;
  }
  Awaitable<Artifact> start(std::string taskId, std::optional<std::string> title) override {
    calls.push_back("start:" + taskId + ":" + title.value_or(""));
    if (startFailure) {
      std::rethrow_exception(startFailure);
    }
    co_return startArtifact;
  }
  Awaitable<void> endTerminals() override {
    calls.push_back("endTerminals");
    terminalSessions->live = 0;
    co_return;
  }
  Awaitable<void> stopIfIdle() override {
    calls.push_back("stopIfIdle");
    co_return;
  }
  Awaitable<void> stop() override {
    calls.push_back("stop");
    co_return;
  }
  std::shared_ptr<TerminalSessionCounting> terminals() override { return terminalSessions; }
  std::shared_ptr<RemoteControlling> remoteControl() override { return nullptr; }

  int count(const std::string &call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

} // namespace kestro::testing
