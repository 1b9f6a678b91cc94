/*
 * Runs git for the worktree code and turns its answers into values. Commands pass through one
 * coroutine that puts the shared options first and hands them to the stored runner. The callers
 * above it differ in how they treat a non-zero status: returned as it is, turned into nothing, or
 * thrown as a refusal after logging. The parsing and repository-state checks are static; the state
 * checks read git's own marker files directly, without starting a process.
 */
#include "agent_core/worktrees/WorktreeGit.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

const PlatformLogger &log() {
  static const PlatformLogger logger = PlatformLogger::agent("worktrees");
  return logger;
}

std::vector<std::string> withConfig(std::vector<std::string> arguments) {
  // Takes a copy, so the shared list stays unchanged. The options must come before the caller's
  // arguments because git accepts `-c` only ahead of the subcommand.
  std::vector<std::string> full = WorktreeGit::config();
  full.insert(full.end(), std::make_move_iterator(arguments.begin()),
              std::make_move_iterator(arguments.end()));
  return full;
}

// Gives nothing for a missing path, a folder or a file that cannot be read. The error_code
// overload keeps a failed check from throwing, and an empty optional never equals a string, so
// callers can compare the result directly.
std::optional<std::string> readTrimmed(const std::filesystem::path &path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  auto bytes = System::readFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  return GitRun::trimmedText(*bytes);
}

} // namespace

const std::vector<std::string> &WorktreeGit::config() {
  // Built once, on the first call, and then shared by reference. With the hooks path at /dev/null
  // git finds no hook to run, so commits, merges and checkouts made here do not start the
  // repository's scripts.
  static const std::vector<std::string> options = [] {
    std::vector<std::string> list = GitRun::safetyConfig();
    list.insert(list.end(), {"-c", "core.hooksPath=/dev/null"});
    return list;
  }();
  return options;
}

Awaitable<GitOutput> WorktreeGit::raw(std::vector<std::string> arguments,
                                      std::string directory) const {
  // The runner is copied into the coroutine's frame, so the awaited command does not depend on
  // this object once it has started.
  auto runner = run;
  std::vector<std::string> full = withConfig(std::move(arguments));
  co_return co_await runner(std::move(full), std::move(directory), GitOutput::defaultLimit);
}

Awaitable<std::optional<std::string>> WorktreeGit::output(std::vector<std::string> arguments,
                                                          std::string directory) const {
  auto result = co_await raw(std::move(arguments), std::move(directory));
  if (result.status != 0) {
    co_return std::nullopt;
  }
  std::string text = GitRun::trimmedText(result.standardOutput);
  // Empty text counts as no answer, so a caller asking for a ref or a commit has a single case to
  // test.
  if (text.empty()) {
    co_return std::nullopt;
  }
  co_return text;
}

Awaitable<std::string> WorktreeGit::require(std::vector<std::string> arguments,
                                            std::string directory, std::string failureText) const {
  // The arguments are copied here rather than moved, because the failure path below still needs
  // them for the log.
  auto result = co_await raw(arguments, std::move(directory));
  if (result.status != 0) {
    throw failure(result, arguments,
                  failureText + "（git 退出码 " + std::to_string(result.status) + "）");
  }
  co_return GitRun::trimmedText(result.standardOutput);
}

Awaitable<std::vector<WorktreeGit::Checkout>> WorktreeGit::checkouts(std::string directory) const {
  std::vector<std::string> arguments{"worktree", "list", "--porcelain", "-z"};
  auto result = co_await raw(arguments, std::move(directory));
  if (result.status != 0) {
    std::vector<std::string> shown{"worktree"};
    throw failure(result, shown,
                  "列不出 worktree（git 退出码 " + std::to_string(result.status) + "）");
  }
  co_return parseCheckouts(result.standardOutput);
}

ConnectorError WorktreeGit::failure(const Output &output, const std::vector<std::string> &arguments,
                                    const std::string &message) {
  logFailure(output, arguments);
  // A lock replaces the caller's message, since trying again later is then the useful answer; the
  // real status and error text are already in the log.
  if (isLocked(output)) {
    return ConnectorError::refusal(std::string(GitRun::lockedMessage));
  }
  return ConnectorError::refusal(message);
}

void WorktreeGit::logFailure(const Output &output, const std::vector<std::string> &arguments) {
  // Only the first argument is logged as public. Later ones can hold paths or a commit message,
  // and the error text, which can name files, is marked private.
  const std::string first = arguments.empty() ? std::string() : arguments.front();
  const std::string errorText = GitRun::trimmedText(output.standardError);
  log().error(LogMessage() << "git " << logPublic(first) << " 失败（" << logPublic(output.status)
                           << "）：" << logPrivate(errorText));
}

bool WorktreeGit::isLocked(const Output &output) {
  return text::repairedUTF8(output.standardError).find("index.lock") != std::string::npos;
}

// Fields end with a NUL and an empty field ends a record. For "worktree /r", "HEAD ab", "branch
// refs/heads/main" and an empty field, the first opens a checkout, the second is passed over, the
// third sets the branch and the fourth stores it.
std::vector<WorktreeGit::Checkout> WorktreeGit::parseCheckouts(std::string_view data) {
  std::vector<Checkout> out;
  std::optional<Checkout> open;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) {
      end = data.size();
    }
    const std::string field = text::repairedUTF8(data.substr(start, end - start));
    // True for the piece that no NUL follows. After a closing NUL that piece is empty and must not
    // count as a record's end; a record still open at that point is stored after the loop.
    const bool last = end == data.size();
    start = end + 1;
    if (field.starts_with("worktree ")) {
      if (open) {
        out.push_back(std::move(*open));
      }
      open = Checkout{field.substr(9), std::nullopt};
    } else if (field.starts_with("branch ")) {
      if (open) {
        open->branch = field.substr(7);
      }
    } else if (field.empty() && !last) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      }
    }
    if (last) {
      break;
    }
  }
  if (open) {
    out.push_back(std::move(*open));
  }
  return out;
}

std::vector<int> WorktreeGit::version(std::string_view versionText) {
  auto words = text::splitDroppingEmpty(versionText, " \t\n\r");
  std::vector<int> numbers;
  if (words.size() < 3) {
    return numbers;
  }
  // Stops at the first piece that is not wholly a number: "2.45.1.windows.1" gives [2, 45, 1], and
  // "2.46.0-rc1" gives [2, 46] because "0-rc1" is only partly numeric. Text with fewer than three
  // words gives an empty list, so callers must check the size.
  for (const auto &piece : text::splitDroppingEmpty(words[2], ".")) {
    int value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) {
      break;
    }
    numbers.push_back(value);
  }
  return numbers;
}

bool WorktreeGit::operationInProgress(const std::string &gitDir) {
  // These marks belong to one working tree, so `gitDir` has to be that tree's own git directory
  // and not the common one.
  for (const char *name : {"MERGE_HEAD", "rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD",
                           "REVERT_HEAD", "BISECT_START"}) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::path(gitDir + "/" + name), error)) {
      return true;
    }
  }
  return false;
}

bool WorktreeGit::branchBusyElsewhere(const std::string &branch, const std::string &commonDir) {
  std::vector<std::string> folders{commonDir};
  std::error_code error;
  // A repository without linked worktrees has no such folder; the iterator then sets `error`, the
  // loop is skipped and only the main checkout is examined.
  for (std::filesystem::directory_iterator it(commonDir + "/worktrees", error), end;
       !error && it != end; it.increment(error)) {
    folders.push_back(commonDir + "/worktrees/" + it->path().filename().string());
  }
  const std::string ref = "refs/heads/" + branch;
  for (const auto &folder : folders) {
    for (const char *file : {"/rebase-merge/head-name", "/rebase-apply/head-name"}) {
      // A rebase notes the full ref in head-name, while a bisect notes the short branch name it
      // started from, hence the two different comparisons.
      if (readTrimmed(folder + file) == ref) {
        return true;
      }
    }
    if (readTrimmed(folder + "/BISECT_START") == branch) {
      return true;
    }
  }
  return false;
}

} // namespace kestro
