#pragma once

// The task store's stored records, with the revision every change to them bumps and the list
// of visible tasks kept between changes, and their live ownership: which tasks a live run
// drives (with the run's token) and the hand-off grace a task keeps after its run let go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/common/ManagedWorktree.hpp"
#include "connector_kit/store/UUID.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class StoredTasks {
public:
  using Records = std::map<std::string, TaskRecord>;
  static constexpr std::chrono::seconds handoffGrace{30};

  // The visible tasks, newest first, and how many each connector has.
  struct Visible {
    std::shared_ptr<const std::vector<TaskRecord>> tasks;
    std::map<ConnectorRef, std::int64_t> counts;
  };

  // ---- records ------------------------------------------------------------------------------
  const Records &all() const { return records_; }
  bool contains(const std::string &id) const { return records_.contains(id); }
  // The stored record; null when there is none.
  const TaskRecord *find(const std::string &id) const;
  // The records of the tasks working in the worktree or below it.
  std::vector<TaskRecord> workingIn(const ManagedWorktree &worktree) const;
  // Stores (or replaces) the record.
  void put(const TaskRecord &record);
  // Forgets the record; whether it was stored.
  bool erase(const std::string &id);
  // Replaces every stored record by `change` of it.
  void updateAll(const std::function<TaskRecord(const TaskRecord &)> &change);
  // Marks the records (or what decides their visibility, the dismissals) as changed; every
  // write above calls it.
  void changed() { ++revision_; }

  // The visible tasks: those `shows` lets through. Kept between calls and made again only
  // after the records changed or `switchesRevision` moved on: the idle polls that ask for them
  // every few seconds cost nothing while nothing changes. Valid until the next change.
  const Visible &visible(std::uint64_t switchesRevision,
                         const std::function<bool(const TaskRecord &)> &shows) const;

  // ---- live ownership -----------------------------------------------------------------------
  bool isLive(const std::string &id) const { return owners_.contains(id); }
  // Without a token an existing owner is kept; with one it replaces any owner. Ends any
  // hand-off grace.
  void claim(const std::string &id, std::optional<UUID> token);
  // An owner with a token is released only by that token; a stored task then keeps its
  // hand-off grace until `at` plus the grace.
  void release(const std::string &id, const std::optional<UUID> &token, WallTime at);
  // Forgets the owner of the task.
  void endLive(const std::string &id) { owners_.erase(id); }
  // Ends the task's hand-off grace.
  void endGrace(const std::string &id) { handoffDeadlines_.erase(id); }
  // Forgets the owners and graces of every task whose id starts with `prefix`.
  void forgetOwnership(const std::string &prefix);
  // Whether the task is still in its hand-off grace at `at`; an elapsed grace is ended.
  bool keepsGrace(const std::string &id, WallTime at);
  // Whether an observed record of a task in its hand-off grace is older than the one its live
  // run left: the observers' history has not caught up with the run yet.
  bool lagsBehindLiveRun(const TaskRecord &observed, WallTime at) const;

private:
  struct LiveOwnership {
    std::optional<UUID> token;
  };
  struct CachedVisible {
    std::uint64_t tasksRevision = 0;
    std::uint64_t switchesRevision = 0;
    Visible visible;
  };

  Records records_;
  std::uint64_t revision_ = 0;
  mutable std::optional<CachedVisible> visible_;
  std::map<std::string, LiveOwnership> owners_;
  std::map<std::string, WallTime> handoffDeadlines_;
};

} // namespace kestro
