#include "connector_kit/store/DebouncedSaves.hpp"

namespace kestro {

void DebouncedSaves::scheduleArtifacts(const Start &start) {
  if (pendingArtifactSave_) {
    return;
  }
  pendingArtifactSave_ = start(true, delay_);
}

void DebouncedSaves::schedulePhoneTasks(bool promptly, const Start &start) {
  if (pendingPhoneTasksSave_ && (phoneTasksSaveIsPrompt_ || !promptly)) {
    return;
  }
  if (pendingPhoneTasksSave_) {
    pendingPhoneTasksSave_->task.cancel();
  }
  pendingPhoneTasksSave_ = start(false, promptly ? Duration::zero() : delay_);
  phoneTasksSaveIsPrompt_ = promptly;
}

bool DebouncedSaves::finish(bool artifacts, const UUID &job) {
  std::optional<BackgroundJob> &saving = pending(artifacts);
  if (!saving || saving->id != job) {
    return false; // flushed or superseded meanwhile
  }
  saving.reset();
  return true;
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

} // namespace kestro
