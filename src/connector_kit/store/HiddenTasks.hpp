#pragma once

// The tasks the user hid for good, with when (hidden-tasks.json): a hidden task never comes
// back. The newest `HiddenTaskArchive::limit` are kept.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "connector_kit/store/TaskStoreArchives.hpp"

namespace kestro {

class HiddenTasks {
public:
  // `file` absent: neither read nor written.
  explicit HiddenTasks(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

  void load();
  bool contains(const std::string &taskId) const { return tasks_.contains(taskId); }
  // Hides the task from `at` on and writes the file.
  void hide(const std::string &taskId, const std::string &at);
  // Writes the file; a failure is logged only.
  void write() const;

private:
  std::optional<std::filesystem::path> file_;
  HiddenTaskArchive::Contents tasks_;
};

} // namespace kestro
