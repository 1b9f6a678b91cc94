#pragma once

// The tasks and projects the phone took out of its lists, each with a fingerprint of its state
// at that moment. A dismissed item stays hidden until something new happens in it.
//
// Ids, paths and timestamps compare as Unicode text: canonically equivalent texts are equal,
// and order is that of the canonically composed texts by code point (time order for
// timestamps).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class ListDismissals {
public:
  // The fingerprint of a task when it was recorded.
  struct Activity {
    std::string updatedAt{};
    // FNV-1a 64 of the task's last message (no message hashes like the empty text).
    std::uint64_t message = 0;

    static Activity of(const TaskRecord &task);
    static std::uint64_t messageHash(std::string_view text);
    // The task has moved on since this fingerprint: a later `updatedAt`, or the same one with
    // another last message.
    bool isNewer(const TaskRecord &task) const;

    bool operator==(const Activity &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Activity fromJSON(const JSONReader &in);
  };

  struct Session {
    std::string agentId{};
    std::string taskId{};
    Activity activity{};

    bool operator==(const Session &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Session fromJSON(const JSONReader &in);
  };

  struct ProjectEntry {
    std::string agentId{};
    std::string path{};
    // Task id to its fingerprint at dismissal.
    std::map<std::string, Activity> activities{};
    // The later of the project's last use and its newest task update at dismissal.
    std::string cutoff{};

    bool operator==(const ProjectEntry &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static ProjectEntry fromJSON(const JSONReader &in);
  };

  ListDismissals() = default;

  // Oldest dismissal first; at most one entry per (agentId, taskId) and (agentId, path) as
  // recorded here.
  const std::vector<Session> &sessions() const { return sessions_; }
  const std::vector<ProjectEntry> &projects() const { return projects_; }

  void dismiss(const TaskRecord &task);
  void dismissProject(std::string_view agentId, std::string_view path,
                      const std::vector<TaskRecord> &tasks, std::string_view lastUsedAt);
  // Adds the other's entries, replacing own entries of the same pairs.
  void include(const ListDismissals &other);
  // Removes own entries equal to one of the other's.
  void restore(const ListDismissals &other);
  // Drops the dismissals whose items have moved on; true when anything was removed.
  bool reconcile(const std::vector<TaskRecord> &tasks);

  bool hides(const TaskRecord &task) const;
  bool hidesProject(std::string_view agentId, std::string_view path) const;

  bool operator==(const ListDismissals &) const = default;
  std::size_t hashValue() const { return WireHasher().add(sessions_).add(projects_).value(); }
  Json toJSON() const;
  static ListDismissals fromJSON(const JSONReader &in);

private:
  std::vector<Session> sessions_;
  std::vector<ProjectEntry> projects_;
};

} // namespace kestro
