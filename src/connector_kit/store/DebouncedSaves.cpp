/*
 * Gathers bursts of changes into single delayed writes, with one pending slot for each of the two
 * stores. A schedule call fills a slot through `start`, whose job sleeps and then calls `finish`,
 * which writes only if the slot still holds that job's id. `flush` and `writePhoneTasks` empty the
 * slot first and write at once. No lock guards the members, so calls must not overlap with the
 * jobs on `executor_`.
 */
#include "connector_kit/store/DebouncedSaves.hpp"

#include <utility>

namespace kestro {

std::shared_ptr<DebouncedSaves> DebouncedSaves::make(Executor executor,
                                                     std::shared_ptr<Clock> clock, Duration delay,
                                                     TaskArtifacts &artifacts,
                                                     PhoneTaskLedger &phoneTasks) {
  return std::shared_ptr<DebouncedSaves>(
      new DebouncedSaves(std::move(executor), std::move(clock), delay, artifacts, phoneTasks));
}

DebouncedSaves::DebouncedSaves(Executor executor, std::shared_ptr<Clock> clock, Duration delay,
                               TaskArtifacts &artifacts, PhoneTaskLedger &phoneTasks)
    : executor_(std::move(executor)), clock_(std::move(clock)), delay_(delay),
      artifacts_(artifacts), phoneTasks_(phoneTasks) {}

void DebouncedSaves::scheduleArtifacts() {
  if (!artifacts_.hasFile() || shutDown_) {
    return;
  }
  // A later change does not push the save back: with a delay of 2 s, changes at 0 s and 1 s are
  // both written at 2 s.
  if (pendingArtifactSave_) {
    return;
  }
  pendingArtifactSave_ = start(true, delay_);
}

void DebouncedSaves::schedulePhoneTasks(bool promptly) {
  if (!phoneTasks_.hasFile() || shutDown_) {
    return;
  }
  // The prompt flag has meaning only while a save is pending, since nothing resets it when the
  // slot empties; hence the slot is tested first.
  if (pendingPhoneTasksSave_ && (phoneTasksSaveIsPrompt_ || !promptly)) {
    return;
  }
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
  }
  pendingPhoneTasksSave_ = start(false, promptly ? Duration::zero() : delay_);
  phoneTasksSaveIsPrompt_ = promptly;
}

void DebouncedSaves::schedulePhoneTasks(PhoneTaskLedger::Save save) {
  switch (save) {
  case PhoneTaskLedger::Save::none:
    break;
  case PhoneTaskLedger::Save::later:
    schedulePhoneTasks();
    break;
  case PhoneTaskLedger::Save::promptly:
    schedulePhoneTasks(true);
    break;
  }
}

void DebouncedSaves::flush() {
  cancel(false);
  savePhoneTasks();
  if (cancel(true)) {
    artifacts_.write();
  }
}

void DebouncedSaves::writePhoneTasks() {
  cancel(false);
  phoneTasks_.write();
}

Awaitable<void> DebouncedSaves::shutdown() {
  // Not a coroutine: no save starts from the call on, even before the wait begins.
  shutDown_ = true;
  return jobs_.shutdown();
}

BackgroundJob DebouncedSaves::start(bool artifacts, Duration delay) {
  UUID id = UUID::random();
  std::weak_ptr<DebouncedSaves> weak = weak_from_this();
  auto clock = clock_;
  // Counted from the change, not from when the job first runs.
  const SteadyTime due = clock->now() + delay;
  // The job holds the clock itself because this object may be destroyed during the sleep; it takes
  // a strong pointer only afterwards.
  auto job = [weak, clock, due, artifacts, id]() -> Awaitable<void> {
    co_await clock->sleepUntil(due); // a cancelled job ends here
    if (auto saves = weak.lock()) {
      saves->finish(artifacts, id);
    }
  };
  TaskHandle handle =
      jobs_.spawn(executor_, std::move(job), artifacts ? "artifact save" : "phone-task save");
  return BackgroundJob{id, handle};
}

void DebouncedSaves::finish(bool artifacts, const UUID &job) {
  std::optional<BackgroundJob> &saving = pending(artifacts);
  // If prompt job B replaced job A just as A woke, A finds B's id here and leaves B pending.
  if (!saving || saving->id != job) {
    return; // flushed or superseded meanwhile
  }
  // Emptied before the write, so that a change arriving from here on can schedule a save of its
  // own.
  saving.reset();
  if (artifacts) {
    artifacts_.write();
  } else {
    savePhoneTasks();
  }
}

bool DebouncedSaves::cancel(bool artifacts) {
  std::optional<BackgroundJob> &job = pending(artifacts);
  if (!job) {
    return false;
  }
  job->task.cancel();
  job.reset();
  return true;
}

void DebouncedSaves::savePhoneTasks() {
  try {
    phoneTasks_.write();
  } catch (...) {
    // Logged; what is not written yet goes with the next change, or at shutdown.
  }
}

} // namespace kestro
