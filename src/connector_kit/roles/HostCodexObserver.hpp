#pragma once

// The role the Codex session observer plays for the host's supervision, below both sides: the
// family's folder of src/connectors fills it, the host calls it, and neither includes the other.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connector_kit/roles/CodexHomeBox.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/store/TaskStore.hpp"

namespace kestro {

// The Codex session observer as the supervisor sees it.
class HostCodexObserver {
public:
  virtual ~HostCodexObserver() = default;
  virtual Awaitable<void> pollOnce() = 0;
  // Starts the polling loop, unless it runs.
  virtual void start() = 0;
  // Ends the polling loop.
  virtual void stop() = 0;
};

// The Codex observer's one-line status and the number of its tasks waiting for the phone.
struct CodexObserverStatus {
  std::string text;
  std::int64_t pendingCount = 0;
};

// What the host gives the maker of its Codex observer.
struct CodexObserverSettings {
  Executor executor;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<Clock> clock;
  // The Codex home the observer reads, looked at before each read; any thread.
  std::shared_ptr<CodexHomeBox> codexHome;
  // The pause before the next poll.
  std::function<Awaitable<Duration>()> interval;
  // Called after each read, from the observer's context.
  std::function<void(const CodexObserverStatus &)> status;
};

} // namespace kestro
