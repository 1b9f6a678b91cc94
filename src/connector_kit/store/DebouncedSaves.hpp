#pragma once

// The debounced saves of artifacts.json and phone-tasks.json (with task-ends.json): the pending
// save job of each file, the delay between a change and its save, and whether the pending
// phone-task save is a prompt one. The jobs run in the part's own task scope, hold it weakly
// and report back with their id, so a flushed or superseded job writes nothing.

#include <memory>
#include <optional>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/store/BackgroundJob.hpp"
#include "connector_kit/store/PhoneTaskLedger.hpp"
#include "connector_kit/store/TaskArtifacts.hpp"
#include "connector_kit/store/UUID.hpp"

namespace kestro {

class DebouncedSaves : public std::enable_shared_from_this<DebouncedSaves> {
public:
  // Saves the two files, which must outlive the part; one without a location is never saved.
  static std::shared_ptr<DebouncedSaves> make(Executor executor, std::shared_ptr<Clock> clock,
                                              Duration delay, TaskArtifacts &artifacts,
                                              PhoneTaskLedger &phoneTasks);

  DebouncedSaves(const DebouncedSaves &) = delete;
  DebouncedSaves &operator=(const DebouncedSaves &) = delete;

  // Starts the artifact save unless one is pending.
  void scheduleArtifacts();
  // Starts the phone-task save after the delay, or `promptly`: as soon as the change in hand is
  // done. A prompt request replaces a pending save that is not prompt; anything else keeps a
  // pending save.
  void schedulePhoneTasks(bool promptly = false);
  // Starts the phone-task save a change of the ledger asks for.
  void schedulePhoneTasks(PhoneTaskLedger::Save save);
  // Writes the phone tasks now, and the artifacts when their save was pending; a failure is
  // logged only.
  void flush();
  // Writes phone-tasks.json and task-ends.json now in place of a pending save; throws the
  // write's failure.
  void writePhoneTasks();
  // Starts no more saves; cancels the jobs still running and waits for them.
  Awaitable<void> shutdown();

private:
  DebouncedSaves(Executor executor, std::shared_ptr<Clock> clock, Duration delay,
                 TaskArtifacts &artifacts, PhoneTaskLedger &phoneTasks);

  std::optional<BackgroundJob> &pending(bool artifacts) {
    return artifacts ? pendingArtifactSave_ : pendingPhoneTasksSave_;
  }
  // A job that sleeps `delay` and then, still pending, writes its file.
  BackgroundJob start(bool artifacts, Duration delay);
  void finish(bool artifacts, const UUID &job);
  // Cancels the pending save of the file; whether one was pending.
  bool cancel(bool artifacts);
  // Writes the phone tasks where they differ from what was written; a failure is logged only.
  void savePhoneTasks();

  Executor executor_;
  std::shared_ptr<Clock> clock_;
  TaskScope jobs_;
  bool shutDown_ = false;
  Duration delay_;
  TaskArtifacts &artifacts_;
  PhoneTaskLedger &phoneTasks_;
  std::optional<BackgroundJob> pendingArtifactSave_;
  std::optional<BackgroundJob> pendingPhoneTasksSave_;
  bool phoneTasksSaveIsPrompt_ = false;
};

} // namespace kestro
