#include "connector_kit/store/HiddenTasks.hpp"

#include <utility>

namespace kestro {

void HiddenTasks::load() {
  if (file_) {
    tasks_ = HiddenTaskArchive::trimmed(HiddenTaskArchive::load(*file_), HiddenTaskArchive::limit);
  }
}

void HiddenTasks::hide(const std::string &taskId, const std::string &at) {
  tasks_[taskId] = at;
  tasks_ = HiddenTaskArchive::trimmed(std::move(tasks_), HiddenTaskArchive::limit);
  write();
}

void HiddenTasks::write() const {
  if (file_) {
    try {
      HiddenTaskArchive::save(tasks_, *file_);
    } catch (...) {
      // Logged; the task stays hidden in this run and the next hiding writes it again.
    }
  }
}

} // namespace kestro
