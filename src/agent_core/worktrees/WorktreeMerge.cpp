// Squash merge of a task worktree into the branch it started from, then its removal.
//
// The merge is computed by `git merge-tree` without a working tree, so the user's checkout is
// untouched until the final step; the base branch only ever moves forward, from the tip read
// before the merge to the new squash commit, through git's own compare-and-set (a fast-forward
// in the checkout that holds the branch, or `update-ref` with the expected old value).

#include "agent_core/worktrees/WorktreeManager.hpp"

#include <filesystem>
#include <system_error>

#include "util/Text.hpp"

namespace kestro {

namespace {

using Args = std::vector<std::string>;

ConnectorError mergeError(std::string message) {
  return ConnectorError::refusal(std::move(message));
}

bool existsOnDisk(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

} // namespace

// Checks the worktree, commits what is left in it, builds one squash commit with `squashCommit`,
// moves the base branch with `land` and only then removes the worktree. A failure before the
// removal throws and leaves folder, branch and record in place, so the merge can be asked for
// again.
Awaitable<WorktreeMergeOutcome> WorktreeManager::mergeAndRemove(ManagedWorktree worktree,
                                                                std::string message) {
  auto self = shared_from_this();
  if (!existsOnDisk(worktree.path)) {
    throw mergeError("这个会话的 worktree 已经不在了");
  }
  // Unlike `discard`, a second caller is told so, because it waits for an outcome. Nothing is
  // awaited between the test and the mark, so two calls cannot both pass.
  if (!busy_.insert(worktree.path).second) {
    throw mergeError("这个 worktree 正在处理，请稍后");
  }
  BusyMark mark{self, worktree.path};

  const Args versionCommand{"version"};
  const std::string versionFailure = "读不了 git 版本";
  const std::string versionText =
      co_await git_.require(versionCommand, worktree.repository, versionFailure);
  const auto version = WorktreeGit::version(versionText);
  // `merge-tree --write-tree` first came with git 2.38. [2, 39] and [3, 0] pass, [2, 37] does not,
  // and a version with fewer than two readable numbers is refused as well.
  if (version.size() < 2 || !(version[0] > 2 || (version[0] == 2 && version[1] >= 38))) {
    throw mergeError(
        "这台电脑的 git 太旧了（需要 2.38 或更新），用系统的包管理器装新版 git 后再试");
  }
  std::string msg = text::trimmed(message);
  // Git will not commit with an empty message, so blank text is replaced by the default.
  if (msg.empty()) {
    msg = std::string(defaultMessage);
  }

  const Args gitDirCommand{"rev-parse", "--path-format=absolute", "--git-dir"};
  const std::string gitDirFailure = "读不了 worktree 的 git 目录";
  const std::string gitDir = co_await git_.require(gitDirCommand, worktree.path, gitDirFailure);
  const Args unmergedCommand{"ls-files", "-u"};
  const std::string statusFailure = "读不了 worktree 的状态";
  const std::string unmerged = co_await git_.require(unmergedCommand, worktree.path, statusFailure);
  // This must come before `add -A`, which would mark conflicted files as resolved and let their
  // conflict markers be committed and merged.
  if (!unmerged.empty() || WorktreeGit::operationInProgress(gitDir)) {
    throw mergeError("worktree 里还有没解决完的合并或 rebase，先让 agent 处理完");
  }
  const Args headRefCommand{"symbolic-ref", "-q", "HEAD"};
  const auto headRef = co_await git_.output(headRefCommand, worktree.path);
  // The agent may have switched branches or detached HEAD; the latter gives no output and so
  // differs too. The commit below would then land somewhere else, while the later removal deletes
  // `worktree.branch`.
  if (headRef != "refs/heads/" + worktree.branch) {
    throw mergeError("worktree 当前不在 " + worktree.branch + " 分支上，没法合并");
  }
  const Args changesCommand{"status", "--porcelain", "--untracked-files=all"};
  const std::string changes = co_await git_.require(changesCommand, worktree.path, statusFailure);
  // An empty status skips the commit, which git would refuse with nothing to record.
  if (!changes.empty()) {
    const Args stageCommand{"add", "-A"};
    const std::string stageFailure = "暂存 worktree 的改动失败";
    co_await git_.require(stageCommand, worktree.path, stageFailure);
    // This commit only gathers the changes for the squash and never reaches the base branch
    // itself, so it is left unsigned; `squashCommit` deals with signing. The `-c` setting has to
    // stand before the subcommand.
    const Args commitCommand{"-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m",
                             msg};
    const std::string commitFailure =
        "提交 worktree 里的改动失败：这台电脑的 git 可能没设置用户名和邮箱";
    co_await git_.require(commitCommand, worktree.path, commitFailure);
  }

  // Read once and used throughout: it is the side merged against, the parent of the squash commit
  // and the old value `land` expects. Reading it anew in between would let a commit made meanwhile
  // go unnoticed.
  const Args baseTipCommand{"rev-parse", "--verify", "-q",
                            "refs/heads/" + worktree.baseBranch + "^{commit}"};
  const auto base = co_await git_.output(baseTipCommand, worktree.repository);
  if (!base) {
    throw mergeError("分支 " + worktree.baseBranch + " 已经不在了，没法合并");
  }
  const Args headCommand{"rev-parse", "HEAD"};
  const std::string headFailure = "读不了 worktree 的提交";
  const std::string head = co_await git_.require(headCommand, worktree.path, headFailure);
  const Args mergeBaseCommand{"merge-base", *base, head};
  const std::string mergeBaseFailure = "找不到和 " + worktree.baseBranch + " 共同的起点";
  const std::string mergeBase =
      co_await git_.require(mergeBaseCommand, worktree.repository, mergeBaseFailure);
  // If the common ancestor is the head itself, the base already contains every commit of the task
  // and only the removal remains. With base at C and head at its ancestor B, the merge base is B.
  if (mergeBase != head) {
    auto squash = co_await squashCommit(worktree, *base, head, msg);
    if (squash) {
      co_await land(*squash, worktree, *base);
    }
  }
  // Not forced, because files may have been written since the commit above. The merge has landed
  // by now, so a folder that stays is a separate outcome and not an error.
  const bool removed = co_await remove(worktree, false);
  co_return removed ? WorktreeMergeOutcome::merged : WorktreeMergeOutcome::mergedButKept;
}

Awaitable<std::optional<std::string>> WorktreeManager::squashCommit(ManagedWorktree worktree,
                                                                    std::string base,
                                                                    std::string head,
                                                                    std::string message) {
  auto self = shared_from_this();
  const Args mergeTreeCommand{"merge-tree", "--write-tree", base, head};
  const auto merged = co_await git_.raw(mergeTreeCommand, worktree.repository);
  // The first line is the merged tree's id, written on success and on a conflict alike; an
  // unknown revision also exits 1, without one.
  std::string firstLine;
  for (const auto &line : text::splitDroppingEmpty(merged.standardOutput, "\n")) {
    firstLine = line;
    break;
  }
  // Object ids are 40 hexadecimal digits with SHA-1 and 64 with SHA-256; this tells a tree id from
  // other output.
  const bool treeFirst = (firstLine.size() == 40 || firstLine.size() == 64) &&
                         firstLine.find_first_not_of("0123456789abcdef") == std::string::npos;
  // Only status 1 together with a tree id is a conflict; status 1 alone goes on to the general
  // failure below.
  if (merged.status == 1 && treeFirst) {
    throw mergeError("和 " + worktree.baseBranch + " 的最新代码有冲突，可以让 agent 先把它合进来");
  }
  if (merged.status != 0) {
    WorktreeGit::logFailure(merged, mergeTreeCommand);
    if (WorktreeGit::isLocked(merged)) {
      throw mergeError(std::string(GitRun::lockedMessage));
    }
    throw mergeError("算合并结果失败（git 退出码 " + std::to_string(merged.status) + "）");
  }
  if (firstLine.empty()) {
    throw mergeError("算合并结果失败：git 没给出结果");
  }
  const std::string tree = firstLine;
  const Args baseTreeCommand{"rev-parse", base + "^{tree}"};
  const auto baseTree = co_await git_.output(baseTreeCommand, worktree.repository);
  // The merge would change nothing, for example because the same edits already reached the base
  // another way. Nothing is returned, so that no empty commit is made.
  if (baseTree == tree) {
    co_return std::nullopt;
  }
  // commit-tree does not follow commit.gpgsign by itself, so the setting is read here and passed
  // on as -S. With --bool git prints "true" for spellings such as "yes" or "on" as well.
  const Args signingCommand{"config", "--bool", "commit.gpgsign"};
  const auto signing = co_await git_.output(signingCommand, worktree.repository);
  const bool sign = signing == "true";
  // The base is the only parent: the task's own commits stay out of the history, and the result is
  // a direct fast-forward from the base tip.
  Args commitTreeCommand{"commit-tree", tree, "-p", base};
  if (sign) {
    commitTreeCommand.push_back("-S");
  }
  commitTreeCommand.insert(commitTreeCommand.end(), {"-m", message});
  const auto committed = co_await git_.raw(commitTreeCommand, worktree.repository);
  if (committed.status != 0) {
    WorktreeGit::logFailure(committed, commitTreeCommand);
    if (WorktreeGit::isLocked(committed)) {
      throw mergeError(std::string(GitRun::lockedMessage));
    }
    throw mergeError(sign ? "生成合并提交失败：电脑上可能需要确认 git 签名"
                          : "生成合并提交失败：这台电脑的 git 可能没设置用户名和邮箱");
  }
  co_return GitRun::trimmedText(committed.standardOutput);
}

// Moves the base branch in one of two ways. If a checkout has it open, the merge runs there so
// that its files move along; otherwise only the ref is moved. Moving just the ref under an open
// checkout would make its files look like changes that undo the merge.
Awaitable<void> WorktreeManager::land(std::string commit, ManagedWorktree worktree,
                                      std::string base) {
  auto self = shared_from_this();
  const std::string target = "refs/heads/" + worktree.baseBranch;
  const auto checkouts = co_await git_.checkouts(worktree.repository);
  std::optional<WorktreeGit::Checkout> holder;
  for (const auto &checkout : checkouts) {
    // A detached checkout has no branch and never matches. That includes one in the middle of
    // rebasing the base branch, which is why `branchBusyElsewhere` is asked further down.
    if (checkout.branch == target) {
      holder = checkout;
      break;
    }
  }
  const Args baseTipCommand{"rev-parse", "--verify", "-q", target + "^{commit}"};
  if (holder) {
    const Args gitDirCommand{"rev-parse", "--path-format=absolute", "--git-dir"};
    const std::string gitDirFailure = "读不了 " + worktree.baseBranch + " 所在目录的 git 目录";
    const std::string checkoutGitDir =
        co_await git_.require(gitDirCommand, holder->path, gitDirFailure);
    if (WorktreeGit::operationInProgress(checkoutGitDir)) {
      throw mergeError("电脑上 " + worktree.baseBranch +
                       " 所在的目录正在合并或 rebase，先在电脑上处理完");
    }
    // The commit's only parent is the tip read earlier, so --ff-only fails if the branch has
    // gained a commit since. --no-autostash keeps git from stashing the user's changes; if they
    // touch the same files, the merge stops and leaves them alone.
    const Args fastForward{"merge", "--ff-only", "--no-autostash", "-q", commit};
    const auto moved = co_await git_.raw(fastForward, holder->path);
    if (moved.status == 0) {
      co_return;
    }
    // The tip separates the two usual causes: if it has moved, trying again helps; if not,
    // something in the checkout stood in the way.
    const auto tip = co_await git_.output(baseTipCommand, worktree.repository);
    if (tip != base) {
      throw mergeError("分支 " + worktree.baseBranch + " 刚刚有了新提交，请再试一次");
    }
    WorktreeGit::logFailure(moved, fastForward);
    if (WorktreeGit::isLocked(moved)) {
      throw mergeError(std::string(GitRun::lockedMessage));
    }
    throw mergeError("电脑上 " + worktree.baseBranch +
                     " 有未提交的改动和这次合并冲突，先在电脑上处理一下");
  }
  const Args commonCommand{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  const std::string commonFailure = "读不了仓库的 git 目录";
  const std::string commonDir =
      co_await git_.require(commonCommand, worktree.repository, commonFailure);
  // Without this check the ref would move during a rebase that sets the same branch when it
  // finishes, or a bisect that will return to it.
  if (WorktreeGit::branchBusyElsewhere(worktree.baseBranch, commonDir)) {
    throw mergeError("分支 " + worktree.baseBranch +
                     " 正在别处 rebase 或 bisect，先在电脑上处理完");
  }
  // The new commit comes first and the expected old tip last; git moves the ref only if it still
  // holds that tip. The text after -m goes into the reflog.
  const Args moveCommand{"update-ref", "-m",   "kestro: merge " + worktree.branch,
                         target,       commit, base};
  const auto moved = co_await git_.raw(moveCommand, worktree.repository);
  if (moved.status == 0) {
    co_return;
  }
  WorktreeGit::logFailure(moved, moveCommand);
  if (WorktreeGit::isLocked(moved)) {
    throw mergeError(std::string(GitRun::lockedMessage));
  }
  // The expected old tip makes a moved branch fail here, but so does a ref git cannot write (a
  // full disk): only a tip read again tells them apart.
  const auto tip = co_await git_.output(baseTipCommand, worktree.repository);
  if (tip != base) {
    throw mergeError("分支 " + worktree.baseBranch + " 刚刚有了新提交，请再试一次");
  }
  throw mergeError("没能把分支 " + worktree.baseBranch + " 移到合并结果上（git 退出码 " +
                   std::to_string(moved.status) + "）");
}

} // namespace kestro
