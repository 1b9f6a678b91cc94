#pragma once

// The projects the phone sees: the list each source reports, merged; what is never a project
// (the outside-project rule, which agent workspaces and the projects root feed); the list
// dismissals (removed-projects.json) that hide a removed project and its tasks until new
// activity in it; and the projects whose approvals are answered automatically
// (auto-approve.json). It also stamps a task with the project facts of its working folder.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/files/OutsideProjectRule.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "protocol/records/ListDismissals.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

class ProjectLists {
public:
  static constexpr std::size_t maxProjects = 30;

  // A file left absent is neither read nor written. `worktrees` is required.
  ProjectLists(OutsideProjectRule outsideProjects, std::shared_ptr<WorktreeResolver> worktrees,
               std::optional<std::filesystem::path> autoApproveFile,
               std::optional<std::filesystem::path> dismissalsFile);

  // Reads both files; true when dismissals were read. A damaged dismissals file is moved
  // aside and logged.
  bool load();

  const OutsideProjectRule &outsideProjects() const { return outsideProjects_; }
  std::optional<std::string> agentWorkspace(TaskSource source) const;
  void setAgentWorkspace(const std::optional<std::string> &path, TaskSource source);
  // Whether the root changed.
  bool setProjectsRoot(std::optional<std::string> root);

  // ---- the sources' lists ----
  // The project as this computer's: its agent id, and the canonical root of its repository.
  Project stamped(const Project &project, const std::string &agentId) const;
  void restampAll(const std::string &agentId);
  void replace(TaskSource source, std::vector<Project> projects);
  // The enabled sources' projects, undismissed and not outside, one per id (the last used),
  // newest first, at most 30, with their auto-approve flags.
  std::vector<Project> merged(const ConnectorRegistry &connectors) const;

  // Sets the project path, name, worktree, outside-project and auto-approve facts of `out`,
  // a task working in `workingDirectory`.
  void stampTask(TaskRecord &out, const std::string &workingDirectory) const;

  // ---- dismissals ----
  const ListDismissals &dismissals() const { return dismissals_; }
  // Lets new activity of the task bring its project back; whether the dismissals changed (a
  // failed write is logged, and the change is written with the next one).
  bool reconcileDismissals(const TaskRecord &task);
  // Dismisses the project of `path` with the stored tasks in it; false when it was dismissed
  // already. Throws ConnectorError "本机没有这个项目" for an unknown project or a folder outside
  // every project, and the file error when the dismissals cannot be written (they are then
  // unchanged).
  bool dismiss(const std::string &path, const std::string &agentId,
               const std::map<std::string, TaskRecord> &tasks,
               const ConnectorRegistry &connectors);

  // ---- automatic approval ----
  // The key of a working folder: its repository's canonical folder; absent for blank text or a
  // folder outside every project.
  std::optional<std::string> autoApproveProject(const std::string &forWorkingDirectory) const;
  bool isAutoApproveEnabled(const std::string &project) const;
  // Whether the project of a working folder is auto-approved.
  bool autoApprovesFolder(const std::string &workingDirectory) const;
  // Whether the switch changed. Throws the file error when it cannot be written, and the
  // switch is then as before.
  bool setAutoApprove(bool enabled, const std::string &project);

private:
  void saveDismissals() const;

  OutsideProjectRule outsideProjects_;
  std::shared_ptr<WorktreeResolver> worktrees_;
  std::map<TaskSource, std::vector<Project>> bySource_;
  std::set<std::string> autoApproved_;
  std::optional<std::filesystem::path> autoApproveFile_;
  ListDismissals dismissals_;
  std::optional<std::filesystem::path> dismissalsFile_;
};

} // namespace kestro
