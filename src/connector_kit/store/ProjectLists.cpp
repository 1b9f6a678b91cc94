// The merged project list, its dismissals, automatic approval per project, and the project
// facts of a task.

#include "connector_kit/store/ProjectLists.hpp"

#include <algorithm>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/PlatformPath.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

// Only keeps the values; load() does the reading. `worktrees` must not be null, because stamped(),
// stampTask() and autoApproveProject() dereference it directly.
ProjectLists::ProjectLists(OutsideProjectRule outsideProjects,
                           std::shared_ptr<WorktreeResolver> worktrees,
                           std::optional<std::filesystem::path> autoApproveFile,
                           std::optional<std::filesystem::path> dismissalsFile)
    : outsideProjects_(std::move(outsideProjects)), worktrees_(std::move(worktrees)),
      autoApproveFile_(std::move(autoApproveFile)), dismissalsFile_(std::move(dismissalsFile)) {}

// The result speaks for the dismissals alone: it stays false when that file is absent or cannot be
// decoded, whatever the auto-approve file gave.
bool ProjectLists::load() {
  bool readDismissals = false;
  if (dismissalsFile_) {
    if (auto bytes = ArchiveFile::read(*dismissalsFile_)) {
      try {
        // A decode that throws does so before the assignment, so dismissals_ keeps its earlier
        // value and loading goes on with the auto-approve file.
        dismissals_ = ProtocolJSON::decode<ListDismissals>(*bytes);
        readDismissals = true;
      } catch (const std::exception &error) {
        // Kept for the user rather than overwritten by the next dismissal.
        std::string message = std::string("removed-projects.json 解析失败，忽略：") + error.what();
        if (auto kept = ArchiveFile::moveAside(*dismissalsFile_)) {
          message += "（原文件已保留为 " + kept->filename().string() + "）";
        }
        static const PlatformLogger log = PlatformLogger::agent("taskstore");
        log.error(LogMessage() << logPublic(message));
      }
    }
  }
  if (autoApproveFile_) {
    for (const auto &path : AutoApproveArchive::load(*autoApproveFile_)) {
      // Lookups compare plain strings against canonical paths, so the saved ones are brought to
      // the same form; two spellings of one folder collapse into one entry.
      autoApproved_.insert(PlatformPath::canonical(path));
    }
  }
  return readDismissals;
}

std::optional<std::string> ProjectLists::agentWorkspace(TaskSource source) const {
  auto current = outsideProjects_.agentWorkspaces.find(source);
  if (current == outsideProjects_.agentWorkspaces.end()) {
    return std::nullopt;
  }
  return current->second;
}

void ProjectLists::setAgentWorkspace(const std::optional<std::string> &path, TaskSource source) {
  if (path) {
    outsideProjects_.agentWorkspaces[source] = *path;
  } else {
    outsideProjects_.agentWorkspaces.erase(source);
  }
}

// Compares the optionals themselves, so going from no root to no root counts as unchanged, while
// setting or clearing one counts as a change.
bool ProjectLists::setProjectsRoot(std::optional<std::string> root) {
  if (outsideProjects_.projectsRoot == root) {
    return false;
  }
  outsideProjects_.projectsRoot = std::move(root);
  return true;
}

// Takes the repository root when the resolver finds one, otherwise the canonical path. If the
// resolver answers /src/app for /src/app-fix, the result has path /src/app and name "app". Without
// a root the name is kept, and a path that is not absolute stays as it came.
Project ProjectLists::stamped(const Project &project, const std::string &agentId) const {
  const std::string path = PlatformPath::isAbsolute(project.path)
                               ? PlatformPath::canonical(project.path)
                               : project.path;
  std::optional<std::string> root;
  if (auto found = worktrees_->projectRoot(path)) {
    root = PlatformPath::canonical(*found);
  }
  // With a root found the copy is always rebuilt, since the name must be taken from the root as
  // well.
  if (project.agentId == agentId && !root && path == project.path) {
    return project;
  }
  Project out = project;
  out.agentId = agentId;
  out.path = root ? *root : path;
  if (root) {
    auto parts = PlatformPath::components(*root);
    // A root without components has no last part, and back() on an empty list would be undefined.
    out.name = parts.empty() ? std::string() : parts.back();
  }
  return out;
}

void ProjectLists::restampAll(const std::string &agentId) {
  for (auto &[source, projects] : bySource_) {
    for (auto &project : projects) {
      project = stamped(project, agentId);
    }
  }
}

// Replaces the source's whole list and stores it as given. merged() compares these paths as they
// stand with the canonical auto-approve keys, so projects should have gone through stamped()
// first.
void ProjectLists::replace(TaskSource source, std::vector<Project> projects) {
  bySource_[source] = std::move(projects);
}

// Filters and removes duplicates first, then sorts, cuts and flags. The order matters: cutting
// before the filters would let hidden projects use up places, and cutting before the sort would
// drop recent ones.
std::vector<Project> ProjectLists::merged(const ConnectorRegistry &connectors) const {
  std::map<std::string, Project> filed;
  for (const auto &[source, projects] : bySource_) {
    if (!connectors.isEnabled(connectorKind(source))) {
      continue;
    }
    for (const auto &project : projects) {
      if (outsideProjects_.contains(project.path) ||
          dismissals_.hidesProject(project.agentId, project.path)) {
        continue;
      }
      auto [slot, inserted] = filed.emplace(project.id(), project);
      // Strictly later, so on equal times the entry of the source that comes first in bySource_
      // stays.
      if (!inserted && project.lastUsedAt > slot->second.lastUsedAt) {
        slot->second = project;
      }
    }
  }
  std::vector<Project> out;
  for (auto &[id, project] : filed) {
    out.push_back(std::move(project));
  }
  std::sort(out.begin(), out.end(), [](const Project &a, const Project &b) {
    if (a.lastUsedAt != b.lastUsedAt) {
      return a.lastUsedAt > b.lastUsedAt;
    }
    // The id settles equal times, so the order, and with it the choice of projects at the cut,
    // does not change from call to call.
    return a.id() < b.id();
  });
  if (out.size() > maxProjects) {
    out.resize(maxProjects);
  }
  for (auto &project : out) {
    // Whatever flag a source delivered is discarded; the set kept here decides. A project that is
    // not in it has the flag absent rather than false.
    project.autoApprove.reset();
    if (autoApproved_.contains(project.path)) {
      project.autoApprove = true;
    }
  }
  return out;
}

// With a root found, the project is the root and the working folder becomes the worktree path.
// Without one, the working folder is the project itself, the worktree path is cleared and
// projectName stays as it came in.
void ProjectLists::stampTask(TaskRecord &out, const std::string &workingDirectory) const {
  const std::string working = PlatformPath::canonical(workingDirectory);
  if (auto root = worktrees_->projectRoot(working)) {
    out.projectPath = PlatformPath::canonical(*root);
    auto parts = PlatformPath::components(out.projectPath);
    out.projectName = parts.empty() ? std::string() : parts.back();
    out.worktreePath = working;
  } else {
    out.projectPath = working;
    out.worktreePath.reset();
  }
  // Both flags are cleared first so that a record stamped earlier carries no stale ones. At most
  // one is set afterwards: a task outside every project is never marked auto-approved.
  out.outsideProject.reset();
  out.autoApprove.reset();
  if (outsideProjects_.contains(out.projectPath)) {
    out.outsideProject = true;
  } else if (autoApproved_.contains(out.projectPath)) {
    out.autoApprove = true;
  }
}

bool ProjectLists::reconcileDismissals(const TaskRecord &task) {
  const bool changed = dismissals_.reconcile({task});
  if (changed) {
    try {
      saveDismissals();
    } catch (...) {
      // The changed dismissals stay in memory and are written with the next change.
    }
  }
  return changed;
}

// Gathers the project's tasks and last use, records the dismissal in memory, then saves it. The
// checks come before any change, so a refusal leaves the dismissals untouched.
bool ProjectLists::dismiss(const std::string &path, const std::string &agentId,
                           const std::map<std::string, TaskRecord> &tasks,
                           const ConnectorRegistry &connectors) {
  const std::string key = PlatformPath::canonical(path);
  if (dismissals_.hidesProject(agentId, key)) {
    return false;
  }
  std::vector<TaskRecord> projectTasks;
  for (const auto &[id, task] : tasks) {
    // An absent outsideProject also differs from true, so a task counts as inside unless it is
    // marked otherwise.
    if (task.projectPath == key && task.outsideProject != true) {
      projectTasks.push_back(task);
    }
  }
  std::optional<Project> listed;
  for (const auto &project : merged(connectors)) {
    if (project.path == key) {
      listed = project;
      break;
    }
  }
  // Stored tasks alone are enough to make a project known, even if no enabled source lists it.
  if ((!listed && projectTasks.empty()) || outsideProjects_.contains(key)) {
    throw ConnectorError::refusal("本机没有这个项目");
  }
  std::string lastUsed;
  if (listed) {
    lastUsed = listed->lastUsedAt;
  } else {
    for (const auto &task : projectTasks) {
      // For an unlisted project the latest task update stands in for the last use; the times are
      // compared as text, starting from the empty string, which sorts before any other.
      lastUsed = std::max(lastUsed, task.updatedAt);
    }
  }
  // A copy to return to when the save throws, so that memory does not hide a project the file
  // still shows. With no file configured, the dismissal lives in memory only.
  const ListDismissals before = dismissals_;
  dismissals_.dismissProject(agentId, key, projectTasks, lastUsed);
  try {
    saveDismissals();
  } catch (...) {
    dismissals_ = before;
    throw;
  }
  return true;
}

void ProjectLists::saveDismissals() const {
  if (!dismissalsFile_) {
    return;
  }
  ArchiveFile::writePrivate(*dismissalsFile_, ProtocolJSON::encode(dismissals_));
}

std::optional<std::string>
ProjectLists::autoApproveProject(const std::string &forWorkingDirectory) const {
  const std::string trimmed = text::trimmed(forWorkingDirectory);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The root is looked up first and the result made canonical, so all folders that resolve to one
  // repository share one key. If no root is found, the trimmed folder itself is the key.
  const std::string key =
      PlatformPath::canonical(worktrees_->projectRoot(trimmed).value_or(trimmed));
  if (outsideProjects_.contains(key)) {
    return std::nullopt;
  }
  return key;
}

// Expects the project's own folder: the path is made canonical but no repository root is looked
// up. For a subfolder or worktree use autoApprovesFolder(), which goes through
// autoApproveProject().
bool ProjectLists::isAutoApproveEnabled(const std::string &project) const {
  return autoApproved_.contains(PlatformPath::canonical(project));
}

bool ProjectLists::autoApprovesFolder(const std::string &workingDirectory) const {
  if (auto key = autoApproveProject(workingDirectory)) {
    return autoApproved_.contains(*key);
  }
  return false;
}

bool ProjectLists::setAutoApprove(bool enabled, const std::string &project) {
  const std::string key = PlatformPath::canonical(project);
  // One comparison covers both idle cases: switching on what is already in the set, and switching
  // off what is not. Neither writes the file.
  if (key.empty() || autoApproved_.contains(key) == enabled) {
    return false;
  }
  const std::set<std::string> before = autoApproved_;
  if (enabled) {
    autoApproved_.insert(key);
  } else {
    autoApproved_.erase(key);
  }
  if (autoApproveFile_) {
    // A switch the file does not hold is not kept: the next start of the daemon would read the
    // old one back, and a project switched off would answer approvals automatically again.
    try {
      AutoApproveArchive::save(autoApproved_, *autoApproveFile_);
    } catch (...) {
      autoApproved_ = before;
      throw;
    }
  }
  return true;
}

} // namespace kestro
