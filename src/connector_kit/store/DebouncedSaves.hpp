#pragma once

// The debounced saves of artifacts.json and phone-tasks.json (with task-ends.json): the pending
// save job of each file, the delay between a change and its save, and whether the pending
// phone-task save is a prompt one. The jobs themselves are started by the owner (the task store
// runs them as its own); each reports back with its id, so a flushed or superseded job writes
// nothing.

#include <functional>
#include <optional>

#include "async/Clock.hpp"
#include "connector_kit/store/BackgroundJob.hpp"
#include "connector_kit/store/UUID.hpp"

namespace kestro {

class DebouncedSaves {
public:
  // Starts a job that sleeps `delay` and then reports back; `artifacts` names the file.
  using Start = std::function<BackgroundJob(bool artifacts, Duration delay)>;

  explicit DebouncedSaves(Duration delay) : delay_(delay) {}

  // Starts the artifact save unless one is pending.
  void scheduleArtifacts(const Start &start);
  // Starts the phone-task save after the delay, or `promptly`: a prompt request replaces a
  // pending save that is not prompt; anything else keeps a pending save.
  void schedulePhoneTasks(bool promptly, const Start &start);
  // Whether `job` is still the pending save of its file (not flushed or superseded meanwhile);
  // it is then no longer pending.
  bool finish(bool artifacts, const UUID &job);
  // Cancels the pending save of the file; whether one was pending.
  bool cancel(bool artifacts);

private:
  std::optional<BackgroundJob> &pending(bool artifacts) {
    return artifacts ? pendingArtifactSave_ : pendingPhoneTasksSave_;
  }

  Duration delay_;
  std::optional<BackgroundJob> pendingArtifactSave_;
  std::optional<BackgroundJob> pendingPhoneTasksSave_;
  bool phoneTasksSaveIsPrompt_ = false;
};

} // namespace kestro
