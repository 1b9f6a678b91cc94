#pragma once

// The artifacts (shared files, previews) of each task, newest first, and the file they are
// saved in. At most ten per task and 200 tasks; a task pushed out by the limit takes its
// artifacts with it. TaskStamps puts the lists onto the stored records; DebouncedSaves saves them.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class TaskArtifacts {
public:
  static constexpr std::size_t maxTasks = 200;
  static constexpr std::size_t maxPerTask = 10;

  // The map trimmed to `limit` tasks, the spared task kept; the evicted entries in eviction
  // order (oldest newest-artifact first; equal times by task id).
  struct Trimmed {
    std::map<std::string, std::vector<StoredArtifact>> kept;
    std::vector<std::pair<std::string, std::vector<StoredArtifact>>> evicted;
  };
  static Trimmed trim(std::map<std::string, std::vector<StoredArtifact>> tasks, std::size_t limit,
                      const std::optional<std::string> &keeping);

  // What an addition pushed out: the artifacts, and the tasks that lost theirs to the limit
  // (in eviction order).
  struct Addition {
    std::vector<Artifact> displaced;
    std::vector<std::string> evictedTasks;
  };

  // `file` absent: neither read nor written.
  explicit TaskArtifacts(std::optional<std::filesystem::path> file);

  // Reads the file, dropping what expired by `at`.
  void load(WallTime at);
  bool hasFile() const { return file_.has_value(); }

  // Newest first; absent when the task has none.
  std::optional<std::vector<Artifact>> list(const std::string &taskId) const;
  // Adds (or replaces, by id) at the front of the task's list; see TaskStore::addArtifact.
  Addition add(const std::string &taskId, Artifact artifact, std::optional<std::string> originKey);
  // Whether the task had the artifact.
  bool remove(const std::string &taskId, const std::string &id);
  // Drops the artifacts whose `expiresAt` is `at` or earlier; the tasks that lost some.
  std::vector<std::string> pruneExpired(WallTime at);
  // Drops all of a task's artifacts; whether it had any entry.
  bool erase(const std::string &taskId);
  // Writes the file; a failure is logged only.
  void write() const;

private:
  std::map<std::string, std::vector<StoredArtifact>> byTask_;
  std::optional<std::filesystem::path> file_;
};

} // namespace kestro
