// Records, creation, lookup and removal of task worktrees.

#include "agent_core/worktrees/WorktreeManager.hpp"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/TranscriptFileRefs.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const PlatformLogger &log() {
  static const PlatformLogger logger = PlatformLogger::agent("worktrees");
  return logger;
}

// A path that cannot be examined counts as absent, and so does a link whose target is gone,
// because the check follows links.
bool existsOnDisk(const std::string &path) {
  std::error_code error;
  return fs::exists(fs::path(path), error);
}

bool isDirectory(const std::string &path) {
  std::error_code error;
  return fs::is_directory(fs::path(path), error);
}

// Falls back to the path as given when it cannot be resolved, for instance because its folder is
// already gone.
std::string realPathOr(const std::string &path) {
  return TranscriptFileRefs::realPath(path).value_or(path);
}

// A uniformly random 24-bit number as 6 lower-case hexadecimal digits.
std::string drawName() {
  const auto bytes = crypto::randomBytes(8);
  std::uint32_t low = 0;
  // Builds the number from the low byte up; the shift below then drops the lowest 8 of 32 bits.
  // Bytes 11 22 33 44 (hexadecimal) give 44332211 and the name "443322". The result never exceeds
  // ffffff, so six digits and the terminator fill the 7-byte buffer.
  for (int i = 0; i < 4; ++i) {
    low |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  char text[7];
  std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(low >> 8));
  return text;
}

ConnectorError managerError(std::string message, bool privateDetail = false) {
  return ConnectorError(std::move(message), privateDetail, std::nullopt);
}

// Runs a git command whose result does not matter; only a cancellation passes through.
Awaitable<std::optional<GitOutput>> tryRaw(WorktreeGit git, std::vector<std::string> arguments,
                                           std::string directory) {
  std::exception_ptr failure;
  try {
    co_return co_await git.raw(std::move(arguments), std::move(directory));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowIfCancelled(failure);
  co_return std::nullopt;
}

} // namespace

std::shared_ptr<WorktreeManager> WorktreeManager::make(std::optional<fs::path> archiveURL,
                                                       GitRunner run) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before a
  // coroutine calls `shared_from_this`, which is why objects are made only through here.
  std::shared_ptr<WorktreeManager> manager(
      new WorktreeManager(std::move(archiveURL), std::move(run)));
  manager->load();
  return manager;
}

WorktreeManager::WorktreeManager(std::optional<fs::path> archiveURL, GitRunner run)
    : archiveURL_(std::move(archiveURL)), git_{std::move(run)} {}

GitRunner WorktreeManager::makeRunner(Environment environment, std::shared_ptr<Clock> clock) {
  GitRunnerSettings settings;
  settings.timeout = writeTimeout;
  settings.timeoutMessage = std::string(timeoutMessage);
  settings.environment = std::move(environment);
  settings.extendPath = true;
  // Needed by the lock check and the failure log, which both read git's standard error.
  settings.captureStderr = true;
  settings.clock = std::move(clock);
  return GitRun::make(std::move(settings));
}

fs::path WorktreeManager::defaultArchiveURL() {
  return System::defaultSupportDirectory() / "kestro-worktrees.json";
}

std::vector<ManagedWorktree> WorktreeManager::records() const {
  std::vector<ManagedWorktree> out;
  for (const auto &[path, record] : records_) {
    out.push_back(record);
  }
  return out;
}

void WorktreeManager::load() {
  if (!archiveURL_) {
    return;
  }
  // Decoded into a local list first, so a file that breaks off halfway adds no records at all. The
  // version has to be present and an integer, but its value is not compared with anything.
  std::vector<ManagedWorktree> decoded;
  try {
    auto bytes = System::readFile(*archiveURL_);
    if (!bytes) {
      return;
    }
    Json document = ProtocolJSON::parse(*bytes);
    JSONReader reader(document);
    (void)reader.required<std::int64_t>("version");
    decoded = reader.required<std::vector<ManagedWorktree>>("worktrees");
  } catch (...) {
    return; // a missing or broken file: start without records
  }
  bool dropped = false;
  // The path is the key, so of two entries for one folder the later one wins. The file is
  // rewritten only if something was dropped; should that fail, the next start simply drops the
  // same entries again.
  for (auto &record : decoded) {
    if (!existsOnDisk(record.path)) {
      dropped = true;
      continue;
    }
    records_[record.path] = std::move(record);
  }
  if (dropped) {
    save();
  }
}

// Reports a failure by its return value and logs it here, so callers for whom the file is
// secondary, such as `load` and `remove`, may ignore the result. `create` does not: it undoes the
// new worktree.
std::optional<std::string>
WorktreeManager::write(const std::map<std::string, ManagedWorktree> &records,
                       const std::optional<fs::path> &to) {
  if (!to) {
    return std::nullopt;
  }
  try {
    // The map's order is the byte order of the paths, which is the order of their code points.
    Json list = Json::array();
    for (const auto &[path, record] : records) {
      list.push_back(record.toJSON());
    }
    Json document = Json::object();
    document["version"] = 1;
    document["worktrees"] = std::move(list);
    System::writePrivateFile(ProtocolJSON::encode(document), *to);
  } catch (const System::Failure &error) {
    log().error(LogMessage() << "写 kestro-worktrees.json 失败：" << logPublic(error.what()));
    return System::errorMessage(error.code());
  } catch (const std::exception &error) {
    log().error(LogMessage() << "写 kestro-worktrees.json 失败：" << logPublic(error.what()));
    return std::string(error.what());
  }
  return std::nullopt;
}

// Nothing means this project cannot have a worktree and the caller should go on without one; an
// exception means that making one was tried and failed. The checks up to the base commit only
// read. After them come the name, the ignore rule, the folder, the checkout and, last, the record.
Awaitable<std::optional<WorktreeCreation>> WorktreeManager::create(std::string projectPath) {
  // Keeps the manager alive while the coroutine is suspended, even if every other owner lets go of
  // it.
  auto self = shared_from_this();
  const auto project = TranscriptFileRefs::realPath(projectPath);
  if (!project) {
    co_return std::nullopt;
  }
  const Args topCommand{"rev-parse", "--show-toplevel"};
  auto topOutput = co_await git_.output(topCommand, *project);
  if (!topOutput) {
    co_return std::nullopt;
  }
  const auto top = TranscriptFileRefs::realPath(*topOutput);
  // The top can lie elsewhere when the repository's settings name another working tree. The
  // project must be the top or below it, or its relative place could not be found again in the new
  // checkout.
  if (!top || !(PlatformPath::same(*project, *top) || PlatformPath::isInside(*project, *top))) {
    co_return std::nullopt;
  }
  const Args commonCommand{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  auto commonOutput = co_await git_.output(commonCommand, *project);
  if (!commonOutput) {
    co_return std::nullopt;
  }
  const auto commonDir = TranscriptFileRefs::realPath(*commonOutput);
  // The repository folder is taken to be the parent of ".git": /home/u/app/.git gives /home/u/app.
  // A bare repository named app.git, or a submodule whose git directory lies under .git/modules,
  // has no such parent and is turned down.
  if (!commonDir || fs::path(*commonDir).filename() != ".git") {
    co_return std::nullopt;
  }
  const std::string repository = fs::path(*commonDir).parent_path().string();
  const Args headRefCommand{"symbolic-ref", "-q", "HEAD"};
  auto headRef = co_await git_.output(headRefCommand, *project);
  // A detached HEAD gives no output here. Without a branch there would be nothing to merge back
  // into.
  if (!headRef || !headRef->starts_with("refs/heads/")) {
    co_return std::nullopt;
  }
  // A branch without commits passes the check above but fails this one, as there is no commit to
  // start a worktree from.
  const Args headCommitCommand{"rev-parse", "--verify", "-q", "HEAD^{commit}"};
  auto baseCommit = co_await git_.output(headCommitCommand, *project);
  if (!baseCommit) {
    co_return std::nullopt;
  }
  // "refs/heads/" is 11 characters long, so "refs/heads/feature/x" leaves "feature/x".
  const std::string baseBranch = headRef->substr(11);

  std::optional<std::string> name;
  std::string path;
  // A name is free only if neither its branch nor its folder exists, since either may be left over
  // without the other. Eight draws bound the loop.
  for (int attempt = 0; attempt < 8 && !name; ++attempt) {
    std::string candidate = drawName();
    std::string candidatePath = PlatformPath::join(repository, ".claude/worktrees/" + candidate);
    const Args probeCommand{"rev-parse", "--verify", "-q", "refs/heads/kestro/" + candidate};
    auto probe = co_await git_.output(probeCommand, repository);
    if (!probe && !existsOnDisk(candidatePath)) {
      name = candidate;
      path = candidatePath;
    }
  }
  if (!name) {
    throw managerError("没能给 worktree 取到不重名的名字，请再试一次");
  }
  const std::string branch = "kestro/" + *name;
  const std::string sample = ".claude/worktrees/" + *name;
  // Done before the checkout exists, so that the new folder does not turn up as untracked in the
  // user's own status.
  co_await ensureIgnored(repository, *commonDir, sample);

  // The worktrees folder must be a folder of the repository itself: a repository may bring
  // ".claude" or ".claude/worktrees" as a link, and the checkout would land where it points.
  const std::string worktreesFolder = PlatformPath::join(repository, ".claude/worktrees");
  for (const std::string &part : {PlatformPath::join(repository, ".claude"), worktreesFolder}) {
    std::error_code error;
    // symlink_status looks at the link itself, where fs::status would report the folder it points
    // to. A part that does not exist yet passes both tests and is created below.
    const auto status = fs::symlink_status(fs::path(part), error);
    if (fs::is_symlink(status)) {
      throw managerError("建不了 .claude/worktrees 目录：" + part + " 是指向别处的链接", true);
    }
    if (fs::exists(status) && !fs::is_directory(status)) {
      throw managerError("建不了 .claude/worktrees 目录：" + part + " 不是目录", true);
    }
  }
  {
    std::error_code error;
    fs::create_directories(fs::path(worktreesFolder), error);
    if (error) {
      throw managerError("建不了 .claude/worktrees 目录：" + error.message(), true);
    }
  }
  std::exception_ptr addFailure;
  try {
    // The commit is given by id, so the worktree starts from the one recorded as its base even if
    // HEAD has moved since it was read.
    const Args addCommand{"worktree", "add", "-q", "-b", branch, path, *baseCommit};
    const std::string addFailureText = "建 worktree 失败";
    co_await git_.require(addCommand, repository, addFailureText);
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a catch handler and the undo
    // steps below must be awaited.
    addFailure = std::current_exception();
  }
  if (addFailure) {
    // After a cancellation no undo commands are started. Otherwise each step is tried whatever
    // became of the one before, and the first error is still the one reported. The branch goes
    // last and only if it still points at the base commit, so a branch with other commits
    // survives.
    if (!isCancellation(addFailure)) {
      const Args undoRemove{"worktree", "remove", "--force", path};
      const Args prune{"worktree", "prune"};
      const Args undoBranch{"update-ref", "-d", "refs/heads/" + branch, *baseCommit};
      co_await tryRaw(git_, undoRemove, repository);
      co_await tryRaw(git_, prune, repository);
      co_await tryRaw(git_, undoBranch, repository);
    }
    std::rethrow_exception(addFailure);
  }

  // `repository` was already resolved, so the two paths can differ only if a link lies in the part
  // below it.
  const std::string worktreePath = realPathOr(path);
  if (worktreePath != path) {
    // A link put in place after the check above: the checkout is not the repository's.
    ManagedWorktree made{worktreePath, repository, branch, baseBranch, *baseCommit};
    co_await remove(made, true);
    throw managerError("建不了 .claude/worktrees 目录：" + worktreesFolder + " 指向了别处", true);
  }
  // The project's place below the repository top, joined by components (a top of "/" keeps its
  // separator).
  std::string workingDirectory = worktreePath;
  // With the project at /r/app/web and the top at /r/app, `below` is "web" and the task starts in
  // the worktree's own "web" folder.
  if (auto below = PlatformPath::relativePath(*project, *top)) {
    workingDirectory = PlatformPath::join(worktreePath, *below);
  }
  ManagedWorktree record{worktreePath, repository, branch, baseBranch, *baseCommit};
  // A new checkout holds only tracked files, so a project folder that git does not track is
  // missing from it.
  if (isDirectory(workingDirectory)) {
    // The record enters the map before `save`, because `save` writes the whole map; on failure
    // `remove` takes it out again once the folder is gone.
    records_[worktreePath] = record;
    if (auto failure = save()) {
      // Without its record the worktree would be unknown after the next start: no merge from
      // the phone and no removal with its task. It holds nothing yet, so it goes again.
      co_await remove(record, true);
      throw managerError("记不下新建的 worktree，已撤销：" + *failure, true);
    }
    co_return WorktreeCreation{workingDirectory, record};
  }
  log().info("新 worktree 里没有项目所在的子目录（没被 git 跟踪），不用 worktree");
  co_await remove(record, true);
  co_return std::nullopt;
}

Awaitable<void> WorktreeManager::ensureIgnored(std::string repository, std::string commonDir,
                                               std::string sample) {
  auto self = shared_from_this();
  const Args checkCommand{"check-ignore", "-q", sample};
  auto check = co_await git_.raw(checkCommand, repository);
  // Status 0 means some rule already covers the path, in whichever ignore file it stands. Any
  // other status goes on to the exclude file.
  if (check.status == 0) {
    co_return;
  }
  // This file is untracked and shared by all worktrees of the repository, so the rule changes
  // nothing the user would have to commit.
  const fs::path exclude = fs::path(commonDir) / "info" / "exclude";
  std::string text = System::readFile(exclude).value_or("");
  std::size_t start = 0;
  // Looks for the rule as a whole line. It can be present although git says the path is not
  // ignored, for example when a .gitignore lifts it again; without this check each new worktree
  // would add one more copy.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (std::string_view(text).substr(start, end - start) == exclusionLine) {
      co_return;
    }
    start = end + 1;
  }
  // Without this newline the rule would join the last line: "*.log" would become
  // "*.log/.claude/worktrees/" and both rules would be lost.
  if (!text.empty() && !text.ends_with('\n')) {
    text += '\n';
  }
  text += std::string(exclusionLine) + "\n";
  try {
    std::error_code error;
    fs::create_directories(exclude.parent_path(), error);
    if (error) {
      throw fs::filesystem_error("create_directories", exclude.parent_path(), error);
    }
    auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read;
    // The file is replaced as a whole, so its present permissions are carried over; a new one is
    // writable by its owner and readable by all.
    if (auto status = fs::status(exclude, error); !error && fs::exists(status)) {
      mode = status.permissions() & fs::perms::mask;
    }
    System::writeFileAtomically(text, exclude, mode);
  } catch (const std::exception &error) {
    throw managerError(std::string("写不了仓库的 .git/info/exclude：") + error.what(), true);
  }
}

Awaitable<std::optional<ManagedWorktree>> WorktreeManager::worktree(std::string path) {
  const std::string resolved = realPathOr(path);
  // Matches the worktree's folder and anything below it. A record whose folder has vanished is
  // passed over but stays in the map. Nothing is awaited in the loop, so no other call can change
  // the map during it.
  for (const auto &[folder, record] : records_) {
    if ((PlatformPath::same(folder, resolved) || PlatformPath::isInside(resolved, folder)) &&
        existsOnDisk(folder)) {
      co_return record;
    }
  }
  co_return std::nullopt;
}

Awaitable<void> WorktreeManager::discard(ManagedWorktree worktree) {
  auto self = shared_from_this();
  // A failed insert means another discard or merge already holds this worktree, and this call
  // leaves it to that one.
  if (!busy_.insert(worktree.path).second) {
    co_return;
  }
  // Made only after the insert succeeded; otherwise its destructor would release the mark of the
  // operation that really holds the worktree.
  BusyMark mark{self, worktree.path};
  try {
    co_await remove(worktree, true);
  } catch (...) {
    // Other failures end here, so the caller learns nothing of them. The record stays unless
    // `remove` got as far as erasing it.
    rethrowIfCancelled(std::current_exception());
  }
}

Awaitable<bool> WorktreeManager::removeDirectory(ManagedWorktree worktree, bool force) {
  std::vector<std::string> arguments{"worktree", "remove"};
  if (force) {
    arguments.push_back("--force");
  }
  arguments.push_back(worktree.path);
  // Run from the repository, not from the folder that is about to disappear.
  auto result = co_await tryRaw(git_, arguments, worktree.repository);
  if (result && result->status != 0) {
    WorktreeGit::logFailure(*result, arguments);
  }
  // The disk decides, not git's status: a folder that was already gone counts as removed even
  // though git reports an error for it.
  co_return !existsOnDisk(worktree.path);
}

Awaitable<bool> WorktreeManager::holdsRepository(ManagedWorktree worktree) {
  // git refuses to remove a worktree that holds a repository of its own: a submodule, or one an
  // agent cloned inside that `add -A` recorded as a gitlink. Its status is clean, yet forcing the
  // removal would delete that repository's commits, which live nowhere else.
  const Args stagedCommand{"ls-files", "-z", "--stage"};
  auto staged = co_await tryRaw(git_, stagedCommand, worktree.path);
  // If the index cannot be read the answer is yes, which keeps the folder.
  if (!staged || staged->status != 0) {
    co_return true;
  }
  for (const auto &entry : GitRun::split0(staged->standardOutput)) {
    // An entry reads "160000 <id> 0", a tab, then the path. For "vendor/lib" the test looks for
    // vendor/lib/.git, so a submodule that was never checked out does not hold the folder back.
    const auto tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string::npos &&
        existsOnDisk(PlatformPath::join(worktree.path, entry.substr(tab + 1) + "/.git"))) {
      co_return true;
    }
  }
  co_return false;
}

Awaitable<bool> WorktreeManager::remove(ManagedWorktree worktree, bool force) {
  auto self = shared_from_this();
  bool removed = co_await removeDirectory(worktree, force);
  // Git also refuses a clean worktree whose index merely lists a submodule. Force is used in a
  // second try only if the status is empty, ignored files aside, and no repository lies inside.
  if (!removed && !force) {
    const Args cleanCommand{"status", "--porcelain", "--untracked-files=all"};
    auto clean = co_await tryRaw(git_, cleanCommand, worktree.path);
    const bool isClean =
        clean && clean->status == 0 && GitRun::trimmedText(clean->standardOutput).empty();
    // Awaited in statements of their own: some compilers cannot lower an await inside `&&`.
    bool holdsOwnRepository = true;
    // The flag starts as true, so a changed worktree, or one whose status cannot be read, never
    // reaches the forced removal.
    if (isClean) {
      holdsOwnRepository = co_await holdsRepository(worktree);
    }
    if (!holdsOwnRepository) {
      removed = co_await removeDirectory(worktree, true);
    }
  }
  // The branch may be the only place that holds the task's commits, so it and the record outlive a
  // failed removal and a later call can try again.
  if (!removed) {
    log().error(LogMessage() << "worktree " << logPrivate(worktree.path)
                             << " 没删掉，分支与记录先留着");
    co_return false;
  }
  const Args prune{"worktree", "prune"};
  co_await tryRaw(git_, prune, worktree.repository);
  // A squash merge leaves the branch unmerged in git's eyes, and `git branch -d` would refuse it;
  // update-ref deletes the ref without that test.
  const Args deleteBranch{"update-ref", "-d", "refs/heads/" + worktree.branch};
  auto deleted = co_await tryRaw(git_, deleteBranch, worktree.repository);
  if (deleted && deleted->status != 0) {
    const Args shown{"update-ref"};
    WorktreeGit::logFailure(*deleted, shown);
  }
  records_.erase(worktree.path);
  // A failed write does no lasting harm: `load` drops records whose folder is gone.
  save();
  co_return true;
}

} // namespace kestro
