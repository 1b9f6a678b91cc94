/*
 * Records which tasks and projects were dismissed and decides what stays hidden. Dismissing stores
 * a fingerprint of the current state, and hides() and hidesProject() then match by identity alone,
 * without looking at activity. Items come back only when reconcile() compares the fingerprints
 * with current tasks and drops the outdated entries, or when restore() removes them. Comparisons
 * of ids, paths and timestamps go through sameText, textBefore or canonical keys, so that
 * differently composed Unicode texts still match.
 */
#include "protocol/records/ListDismissals.hpp"

#include <algorithm>
#include <unordered_map>

#include "protocol/codec/RecordFields.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The canonically composed form. ASCII is its own; ill-formed bytes are kept as they are, so
// that two different ill-formed texts never become equal.
std::string canonical(std::string_view text) {
  // Validity is tested before normalising, so nfc receives well-formed UTF-8 only.
  if (isASCII(text) || !text::isValidUTF8(text)) {
    return std::string(text);
  }
  return text::nfc(text);
}

// "é" as one code point and as "e" plus a combining accent differ in bytes but are the same text
// here.
bool sameText(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  // The shortcut needs both sides to be ASCII: a non-ASCII text can compose to an ASCII one, as
  // the Kelvin sign U+212A does to "K".
  if (isASCII(a) && isASCII(b)) {
    return false;
  }
  return canonical(a) == canonical(b);
}

// UTF-8 byte order is code-point order.
bool textBefore(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    return a < b;
  }
  return canonical(a) < canonical(b);
}

// The first text carries its length, so no pair of texts can run into another pair's key.
std::string pairKey(std::string_view first, std::string_view second) {
  // Canonical forms on both sides make equal keys match sameText on each part. For example ("a",
  // "bc") gives "1:abc" and ("ab", "c") gives "2:abc"; the length counts bytes of the canonical
  // form.
  std::string head = canonical(first);
  return std::to_string(head.size()) + ':' + head + canonical(second);
}

bool isOutside(const TaskRecord &task) { return task.outsideProject == true; }

bool sameActivity(const ListDismissals::Activity &a, const ListDismissals::Activity &b) {
  return a.message == b.message && sameText(a.updatedAt, b.updatedAt);
}

// The activity recorded for a task id, comparing ids as Unicode text.
const ListDismissals::Activity *
findActivity(const std::map<std::string, ListDismissals::Activity> &activities,
             std::string_view taskId) {
  // The exact lookup handles the usual case; the scan below is needed because the map is keyed by
  // ids as they were recorded, not by their canonical form.
  if (auto it = activities.find(std::string(taskId)); it != activities.end()) {
    return &it->second;
  }
  for (const auto &[id, activity] : activities) {
    if (sameText(id, taskId)) {
      return &activity;
    }
  }
  return nullptr;
}

// Rebuilds the map with canonical ids and timestamps so that two maps can be compared with plain
// equality. If two ids have the same canonical form, the later one in map order wins.
std::map<std::string, ListDismissals::Activity>
canonicalActivities(const std::map<std::string, ListDismissals::Activity> &activities) {
  std::map<std::string, ListDismissals::Activity> out;
  for (const auto &[id, activity] : activities) {
    out[canonical(id)] = {canonical(activity.updatedAt), activity.message};
  }
  return out;
}

// Includes the fingerprint, so the same task dismissed at two different states counts as two
// different sessions.
bool sameSession(const ListDismissals::Session &a, const ListDismissals::Session &b) {
  return sameText(a.agentId, b.agentId) && sameText(a.taskId, b.taskId) &&
         sameActivity(a.activity, b.activity);
}

bool sameEntry(const ListDismissals::ProjectEntry &a, const ListDismissals::ProjectEntry &b) {
  return sameText(a.agentId, b.agentId) && sameText(a.path, b.path) &&
         sameText(a.cutoff, b.cutoff) &&
         canonicalActivities(a.activities) == canonicalActivities(b.activities);
}

// remove_if keeps the remaining elements in their order, which the oldest-first order of both
// lists relies on.
template <typename T, typename Pred> void removeWhere(std::vector<T> &values, Pred pred) {
  values.erase(std::remove_if(values.begin(), values.end(), pred), values.end());
}

} // namespace

// ---- Activity -------------------------------------------------------------------------------

std::uint64_t ListDismissals::Activity::messageHash(std::string_view text) {
  // The FNV offset basis, which is also the hash of empty text. The hash goes into the JSON, so
  // changing the algorithm would make stored fingerprints disagree with unchanged messages.
  std::uint64_t hash = 14695981039346656037ULL;
  // Reading bytes as unsigned matters for non-ASCII text: a negative char would be sign-extended
  // and flip the upper bits of the hash as well.
  for (unsigned char byte : text) {
    hash ^= byte;
    // Overflow is intended; unsigned arithmetic wraps modulo 2^64.
    hash *= 1099511628211ULL;
  }
  return hash;
}

ListDismissals::Activity ListDismissals::Activity::of(const TaskRecord &task) {
  return Activity{task.updatedAt, messageHash(task.lastMessage.value_or(""))};
}

bool ListDismissals::Activity::isNewer(const TaskRecord &task) const {
  // With a fingerprint at 10:00, a task updated at 10:05 is newer whatever its message. At 10:00
  // the message hash decides, and at 09:55 the task is not newer even if its message differs.
  if (textBefore(updatedAt, task.updatedAt)) {
    return true;
  }
  if (!sameText(updatedAt, task.updatedAt)) {
    return false;
  }
  return messageHash(task.lastMessage.value_or("")) != message;
}

BOOST_DESCRIBE_STRUCT(ListDismissals::Activity, (), (updatedAt, message))

std::size_t ListDismissals::Activity::hashValue() const { return RecordFields::hash(*this); }

Json ListDismissals::Activity::toJSON() const { return RecordFields::toJSON(*this); }

ListDismissals::Activity ListDismissals::Activity::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<ListDismissals::Activity>(in);
}

// ---- Session, ProjectEntry ------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(ListDismissals::Session, (), (agentId, taskId, activity))

std::size_t ListDismissals::Session::hashValue() const { return RecordFields::hash(*this); }

Json ListDismissals::Session::toJSON() const { return RecordFields::toJSON(*this); }

ListDismissals::Session ListDismissals::Session::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<ListDismissals::Session>(in);
}

BOOST_DESCRIBE_STRUCT(ListDismissals::ProjectEntry, (), (agentId, path, activities, cutoff))

std::size_t ListDismissals::ProjectEntry::hashValue() const { return RecordFields::hash(*this); }

Json ListDismissals::ProjectEntry::toJSON() const { return RecordFields::toJSON(*this); }

ListDismissals::ProjectEntry ListDismissals::ProjectEntry::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<ListDismissals::ProjectEntry>(in);
}

// ---- ListDismissals -------------------------------------------------------------------------

void ListDismissals::dismiss(const TaskRecord &task) {
  // Dismissing a task again replaces its old entry, so the pair stays unique and moves to the end
  // with a fresh fingerprint.
  removeWhere(sessions_, [&](const Session &session) {
    return sameText(session.agentId, task.agentId) && sameText(session.taskId, task.id);
  });
  sessions_.push_back(Session{task.agentId, task.id, Activity::of(task)});
}

void ListDismissals::dismissProject(std::string_view agentId, std::string_view path,
                                    const std::vector<TaskRecord> &tasks,
                                    std::string_view lastUsedAt) {
  removeWhere(projects_, [&](const ProjectEntry &entry) {
    return sameText(entry.agentId, agentId) && sameText(entry.path, path);
  });
  // The cutoff starts as the last use and is raised further down if a task was updated later.
  ProjectEntry entry{std::string(agentId), std::string(path), {}, std::string(lastUsedAt)};
  const std::string *newest = nullptr;
  for (const auto &task : tasks) {
    // Tasks outside the project are skipped even when their path matches, just as they are in
    // reconcile() and hides().
    if (!sameText(task.agentId, agentId) || !sameText(task.projectPath, path) || isOutside(task)) {
      continue;
    }
    entry.activities[task.id] = Activity::of(task);
    // Points into the caller's tasks, which stay unchanged during the call, and so avoids copying
    // a string for each new maximum.
    if (!newest || textBefore(*newest, task.updatedAt)) {
      newest = &task.updatedAt;
    }
  }
  // With a last use at 10:00 and task updates at 09:30 and 10:20, the cutoff becomes 10:20.
  // Without matching tasks it remains the last use.
  if (newest && textBefore(lastUsedAt, *newest)) {
    entry.cutoff = *newest;
  }
  projects_.push_back(std::move(entry));
}

void ListDismissals::include(const ListDismissals &other) {
  for (const auto &session : other.sessions_) {
    // The other side's entry wins even when its fingerprint is older; no times are compared here.
    removeWhere(sessions_, [&](const Session &own) {
      return sameText(own.agentId, session.agentId) && sameText(own.taskId, session.taskId);
    });
    sessions_.push_back(session);
  }
  for (const auto &entry : other.projects_) {
    removeWhere(projects_, [&](const ProjectEntry &own) {
      return sameText(own.agentId, entry.agentId) && sameText(own.path, entry.path);
    });
    projects_.push_back(entry);
  }
}

// The whole entry has to match, not just its ids. If a task was dismissed again after a newer
// update, restoring the earlier dismissal leaves the newer one in place.
void ListDismissals::restore(const ListDismissals &other) {
  removeWhere(sessions_, [&](const Session &own) {
    return std::any_of(other.sessions_.begin(), other.sessions_.end(),
                       [&](const Session &theirs) { return sameSession(own, theirs); });
  });
  removeWhere(projects_, [&](const ProjectEntry &own) {
    return std::any_of(other.projects_.begin(), other.projects_.end(),
                       [&](const ProjectEntry &theirs) { return sameEntry(own, theirs); });
  });
}

bool ListDismissals::reconcile(const std::vector<TaskRecord> &tasks) {
  // Skips building the indexes when there is nothing that could be dropped.
  if (sessions_.empty() && projects_.empty()) {
    return false;
  }
  // Tasks by (agentId, id) and, inside their project, by (agentId, projectPath).
  std::unordered_multimap<std::string, const TaskRecord *> byId;
  // A multimap, since many tasks can share one project. The stored pointers refer to the tasks
  // argument and are not kept beyond this call.
  std::unordered_multimap<std::string, const TaskRecord *> byProject;
  for (const auto &task : tasks) {
    byId.emplace(pairKey(task.agentId, task.id), &task);
    if (!isOutside(task)) {
      byProject.emplace(pairKey(task.agentId, task.projectPath), &task);
    }
  }
  const auto sessionCount = sessions_.size();
  const auto projectCount = projects_.size();

  removeWhere(sessions_, [&](const Session &session) {
    // A task missing from the list gives an empty range, so its dismissal is kept rather than
    // dropped.
    auto [first, last] = byId.equal_range(pairKey(session.agentId, session.taskId));
    return std::any_of(first, last,
                       [&](const auto &item) { return session.activity.isNewer(*item.second); });
  });
  removeWhere(projects_, [&](const ProjectEntry &entry) {
    // One task with news is enough to bring back the whole project entry, and with it every other
    // task that only the project dismissal was hiding.
    auto [first, last] = byProject.equal_range(pairKey(entry.agentId, entry.path));
    return std::any_of(first, last, [&](const auto &item) {
      const TaskRecord &task = *item.second;
      // A task known at dismissal is judged by its own fingerprint alone; the cutoff applies just
      // to the others. With a cutoff of 10:00, an unrecorded task started at 10:00 or later brings
      // the project back, while one started at 09:50 and updated at 10:05 does not.
      if (const auto *activity = findActivity(entry.activities, task.id)) {
        return activity->isNewer(task);
      }
      // A task that had no fingerprint at dismissal counts once it started after the cutoff.
      return !textBefore(task.startedAt, entry.cutoff) && !textBefore(task.updatedAt, entry.cutoff);
    });
  });
  // Entries are only removed above, never added, so comparing sizes is enough to detect a change.
  return sessions_.size() != sessionCount || projects_.size() != projectCount;
}

// A task's own dismissal is checked first and applies to outside tasks too; a project dismissal
// never hides those.
bool ListDismissals::hides(const TaskRecord &task) const {
  const bool dismissed = std::any_of(sessions_.begin(), sessions_.end(), [&](const Session &s) {
    return sameText(s.agentId, task.agentId) && sameText(s.taskId, task.id);
  });
  if (dismissed) {
    return true;
  }
  if (isOutside(task)) {
    return false;
  }
  return hidesProject(task.agentId, task.projectPath);
}

bool ListDismissals::hidesProject(std::string_view agentId, std::string_view path) const {
  return std::any_of(projects_.begin(), projects_.end(), [&](const ProjectEntry &entry) {
    return sameText(entry.agentId, agentId) && sameText(entry.path, path);
  });
}

Json ListDismissals::toJSON() const {
  // Writes both arrays even when they are empty, matching fromJSON, which requires both keys.
  return JSONObjectWriter().set("sessions", sessions_).set("projects", projects_).take();
}

ListDismissals ListDismissals::fromJSON(const JSONReader &in) {
  ListDismissals dismissals;
  // Entries are taken as they come, without merging duplicates of the same pair.
  dismissals.sessions_ = in.required<std::vector<Session>>("sessions");
  dismissals.projects_ = in.required<std::vector<ProjectEntry>>("projects");
  return dismissals;
}

} // namespace kestro
