/*
 * Checks a parent folder chosen for a new project, creates the project's folder, and names the
 * folder that a start or follow-up concerns. The path returned by projectParentDirectory has the
 * form createProjectDirectory takes as its parent; without one, the store's projects root is used.
 * Refusals that depend only on settings or on the text of a name or path come before any file
 * system access. Creation itself runs as a blocking job, while the parent check and probeDirectory
 * look at the disk directly on the caller's thread.
 */
#include "connector_kit/dispatch/ProjectFolders.hpp"

#include <system_error>
#include <utility>

#include "connector_kit/dispatch/DispatchFailure.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro::dispatch {

namespace {

// The folder text without "." and ".." steps and without a trailing separator.
std::string standardized(const std::filesystem::path &path) {
  return PlatformPath::normalized(path.lexically_normal().string());
}

} // namespace

std::filesystem::path projectParentDirectory(const DispatchContext &context,
                                             const std::string &parent) {
  if (!context.store->supportsProjectParent()) {
    throw DispatchFailure::refusal("这台电脑不支持选择新项目的位置");
  }
  if (!PlatformPath::isAbsolute(parent)) {
    throw DispatchFailure::privateRefusal("新项目的位置必须是完整路径：" + parent);
  }
  // The error_code overload reports a failed lookup through the status instead of throwing, and
  // such a status ends in one of the two refusals below. Symbolic links are followed, so a link to
  // a folder is accepted.
  std::error_code error;
  const auto status = std::filesystem::status(parent, error);
  if (!std::filesystem::exists(status)) {
    throw DispatchFailure::privateRefusal("放新项目的文件夹不存在：" + parent);
  }
  if (!std::filesystem::is_directory(status)) {
    throw DispatchFailure::privateRefusal("放新项目的位置不是文件夹：" + parent);
  }
  if (!System::isWritableDirectory(parent)) {
    throw DispatchFailure::privateRefusal("没有权限在这个文件夹里新建项目：" + parent);
  }
  return std::filesystem::path(parent);
}

Awaitable<std::string> createProjectDirectory(std::shared_ptr<DispatchContext> context,
                                              std::string rawName,
                                              std::optional<std::filesystem::path> parent) {
  // Trimming comes first, so the name that is validated is the same one that is shown in messages
  // and created on disk.
  const std::string name = text::trimmed(rawName);
  if (!Command::StartTask::isValidNewProjectName(name)) {
    throw DispatchFailure::privateRefusal(
        "项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
  }
  std::filesystem::path base;
  if (parent) {
    base = *parent;
  } else {
    const auto &root = context->store->projectsRoot();
    if (!root || root->empty()) {
      throw DispatchFailure::refusal("这台电脑没有设置新项目的存放目录");
    }
    std::string expanded = *root;
    // Only a leading "~" that stands alone or is followed by "/" is expanded: with the home
    // "/home/u", "~/Projects" becomes "/home/u/Projects", while "~x/Projects" stays as it is.
    if (expanded == "~" || expanded.starts_with("~/")) {
      expanded = context->store->homeDirectory() + expanded.substr(1);
    }
    base = expanded;
  }
  const std::filesystem::path target = base / name;
  // A second barrier behind the name check: the target must sit directly under the base. With the
  // base "/p", the name "a/b" gives the parent "/p/a" and is refused, as is "..", which leads to
  // "/". Both sides are standardized so that a base written "/p/" still matches. The comparison is
  // on text only and does not resolve links.
  if (standardized(target.lexically_normal().parent_path()) != standardized(base)) {
    throw DispatchFailure::privateRefusal("项目名「" + name + "」不能用");
  }
  // Made on the pool: a slow disk must not hold up the other commands. Creating the last folder
  // exclusively closes the gap between the look and the creation.
  auto make = [base, target, name]() -> std::string {
    std::error_code error;
    const std::string existsText = "「" + name + "」已经存在了，请直接从项目列表里选它";
    // The link itself is examined, not what it points to, so even a dangling symbolic link with
    // this name counts as taken.
    if (std::filesystem::symlink_status(target, error).type() !=
        std::filesystem::file_type::not_found) {
      throw DispatchFailure::privateRefusal(existsText);
    }
    error.clear();
    // Missing folders above the project are made here; a base that already exists is no error.
    std::filesystem::create_directories(base, error);
    if (error) {
      throw DispatchFailure::privateRefusal("建不了项目文件夹：" + error.message());
    }
    // The call returns false with no error set when the folder already exists, which here means
    // somebody made it after the look above. That case gets the "already exists" text, and a real
    // error gets the system's message.
    if (!std::filesystem::create_directory(target, error)) {
      throw DispatchFailure::privateRefusal(error ? "建不了项目文件夹：" + error.message()
                                                  : existsText);
    }
    return target.string();
  };
  co_return co_await runBlocking(std::move(make));
}

std::optional<std::string> probeDirectory(const DispatchContext &context, const Command &command) {
  if (command.kind == Command::Kind::startTask) {
    if (!command.startTask || command.startTask->newProject) {
      return std::nullopt;
    }
    std::string path = text::trimmed(command.startTask->projectPath);
    if (path.empty()) {
      return std::nullopt;
    }
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      return path;
    }
    // The path is gone, so its task worktrees stand in for it. Exactly one is an unambiguous
    // answer; two or more give none, since nothing here tells which is meant. With no worktree the
    // missing path itself is returned, so the caller still learns which folder was asked for.
    auto worktrees = context.existingWorktreeDirectories(path);
    if (worktrees.size() >= 2) {
      return std::nullopt;
    }
    return worktrees.empty() ? path : worktrees.front();
  }
  if (command.kind == Command::Kind::followUp && command.followUp) {
    if (auto record = context.store->task(command.followUp->taskId)) {
      return record->workingDirectory();
    }
  }
  return std::nullopt;
}

} // namespace kestro::dispatch
