/*
 * Finds the git marks of a folder's direct children by running git in two rounds. The first round
 * asks for the repository's top folder, the folder's prefix below it and the configured filters;
 * the second lists changed, untracked and unmerged paths with those filters switched off. The
 * paths are merged into one map and then folded onto the children. A limiter slot is held
 * throughout, and a full limiter or a failed read gives no marks instead of an error.
 */
#include "agent_core/workspace/files/WorkspaceGitMarks.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "async/Async.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

using Arguments = std::vector<std::string>;

// The safety options of every read, then no protocol at all (no fetch may start).
Arguments commonOptions() {
  Arguments out = GitRun::safetyConfig();
  out.insert(out.end(), {"-c", "protocol.allow=never"});
  return out;
}

Arguments concat(std::initializer_list<const Arguments *> parts) {
  Arguments out;
  for (const auto *part : parts) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Falls back to the path as given when it cannot be resolved, so a comparison can still be made on
// the spelling.
std::string resolved(const std::string &path) {
  return PlatformPath::normalized(System::finalPath(path).value_or(path));
}

// Releases a limiter slot however the read ends.
struct Slot {
  std::shared_ptr<WorkspaceGitMarks::Limiter> limiter;
  ~Slot() { limiter->release(); }
};

} // namespace

// Refuses instead of waiting, so a folder listing is not held up behind other git reads.
bool WorkspaceGitMarks::Limiter::tryAcquire() {
  std::lock_guard guard(lock_);
  if (running_ >= maximum_) {
    return false;
  }
  ++running_;
  return true;
}

// Must be paired with a successful tryAcquire: the count is not checked, and an extra release
// would let in more reads than the maximum.
void WorkspaceGitMarks::Limiter::release() {
  std::lock_guard guard(lock_);
  --running_;
}

WorkspaceGitMarks::WorkspaceGitMarks(GitRunner run, std::string home,
                                     std::shared_ptr<Limiter> limiter)
    : run_(std::move(run)), home_(std::move(home)), limiter_(std::move(limiter)) {}

GitRunner WorkspaceGitMarks::defaultRunner(std::shared_ptr<Clock> clock) {
  GitRunnerSettings settings;
  settings.timeout = std::chrono::seconds(2);
  settings.timeoutMessage = "读取 git 状态超时";
  // In a partial clone git may fetch missing objects on demand; this turns that off, so a read
  // does not wait for the network.
  settings.environment = Environment{{"GIT_NO_LAZY_FETCH", "1"}};
  settings.extendPath = false;
  settings.captureStderr = false;
  settings.clock = std::move(clock);
  return GitRun::make(std::move(settings));
}

// Built once and shared by those who ask for it, so they compete for the same two slots.
std::shared_ptr<WorkspaceGitMarks::Limiter> WorkspaceGitMarks::sharedLimiter() {
  static const auto limiter = std::make_shared<Limiter>(2);
  return limiter;
}

Awaitable<std::optional<WorkspaceGitMarks::Result>> WorkspaceGitMarks::marks(std::string path) {
  auto limiter = limiter_;
  if (!limiter->tryAcquire()) {
    co_return std::nullopt;
  }
  // Made right after the slot is taken, so an exception or a cancelled coroutine gives it back
  // too.
  Slot slot{limiter};
  try {
    auto result = co_await read(std::move(path));
    co_return result;
  } catch (const boost::system::system_error &error) {
    rethrowIfCancelled(error);
  } catch (...) {
  }
  co_return std::nullopt;
}

Awaitable<std::optional<WorkspaceGitMarks::Result>>
WorkspaceGitMarks::read(std::string path) const {
  // Copies for the whole read: the object may be a temporary of the caller's.
  GitRunner run = run_;
  const std::string home = home_;
  const Arguments options = commonOptions();
  const std::size_t limit = GitOutput::defaultLimit;
  auto executor = co_await asio::this_coro::executor;

  Arguments topArguments = concat({&options});
  topArguments.insert(topArguments.end(), {"rev-parse", "--show-toplevel", "--show-prefix"});
  Arguments filterArguments = concat({&options});
  filterArguments.insert(filterArguments.end(), {"config", "-z", "--get-regexp", "^filter\\."});

  auto first = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, run(topArguments, path, limit), asio::deferred),
      asio::co_spawn(executor, run(filterArguments, path, limit), asio::deferred));
  auto waitAll = asio::experimental::wait_for_all();
  auto firstDone = co_await first.async_wait(waitAll, asio::use_awaitable);
  // Item 0 of the result is the order of completion; after it comes an exception and a value for
  // each command. Both commands have ended by now, so a failure of one leaves none running.
  auto topError = std::get<1>(firstDone);
  auto top = std::get<2>(firstDone);
  auto filterError = std::get<3>(firstDone);
  auto filters = std::get<4>(firstDone);
  for (const auto &error : {topError, filterError}) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
  // `git config --get-regexp` exits with 1 when no key matches, which just means that no filters
  // are configured.
  if (top.status != 0 || (filters.status != 0 && filters.status != 1)) {
    co_return std::nullopt;
  }
  std::string printed = text::repairedUTF8(top.standardOutput);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits at line ends and yields at least one piece, so lines[0] exists. For the folder src of a
  // repository at /r, "/r\nsrc/\n" gives "/r", "src/" and an empty last piece; at the top folder
  // the second piece is empty.
  while (true) {
    auto end = printed.find('\n', at);
    lines.push_back(printed.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  std::string topLevel = lines[0];
  std::string prefix = lines.size() > 1 ? lines[1] : std::string();
  // The top folder git names can lie elsewhere, for instance through a configured work tree, and
  // its paths would then say nothing about this folder.
  if (topLevel.empty() || !contains(topLevel, path) || isTooBroad(topLevel, home)) {
    co_return std::nullopt;
  }
  // Without a sure way to switch the filters off the diff is not run, since it could start their
  // commands.
  auto neutralized = neutralizedFilterConfig(filters.standardOutput);
  if (!neutralized) {
    co_return std::nullopt;
  }

  Arguments pathspec;
  if (!prefix.empty()) {
    pathspec = {"--", prefix};
  }
  // Literal pathspecs make git take a folder name containing * or [ as it is, not as a pattern.
  // These options belong to git itself and must stand before the verb.
  Arguments diffHead{"--literal-pathspecs", "-c", "diff.autoRefreshIndex=false"};
  diffHead.insert(diffHead.end(), neutralized->begin(), neutralized->end());
  diffHead.insert(diffHead.end(), options.begin(), options.end());
  Arguments listHead{"--literal-pathspecs"};
  listHead.insert(listHead.end(), options.begin(), options.end());
  // Keeps configured diff and text conversion programs from being started, and leaves submodules
  // out.
  const Arguments diffTail{"--no-ext-diff", "--no-textconv", "--ignore-submodules=all"};

  // Without rename detection a rename shows as one deletion and one addition, so each record is
  // exactly a status and a path; the pairwise loop below depends on that.
  const Arguments changesVerb{"diff", "HEAD", "--name-status", "-z", "--no-renames"};
  const Arguments untrackedVerb{
      "ls-files", "--others", "--exclude-standard", "--directory", "--no-empty-directory", "-z"};
  const Arguments unmergedVerb{"diff", "--name-only", "--diff-filter=U", "-z"};
  Arguments changes = concat({&diffHead, &changesVerb, &diffTail, &pathspec});
  Arguments untracked = concat({&listHead, &untrackedVerb, &pathspec});
  Arguments unmerged = concat({&diffHead, &unmergedVerb, &diffTail, &pathspec});

  // Run from the top folder because ls-files prints paths relative to where it runs, while diff
  // prints them relative to the top. This way the three outputs share one form and the prefix fits
  // them.
  auto second = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, run(changes, topLevel, limit), asio::deferred),
      asio::co_spawn(executor, run(untracked, topLevel, limit), asio::deferred),
      asio::co_spawn(executor, run(unmerged, topLevel, limit), asio::deferred));
  auto secondDone = co_await second.async_wait(waitAll, asio::use_awaitable);
  auto changesError = std::get<1>(secondDone);
  auto changed = std::get<2>(secondDone);
  auto untrackedError = std::get<3>(secondDone);
  auto others = std::get<4>(secondDone);
  auto unmergedError = std::get<5>(secondDone);
  auto conflicts = std::get<6>(secondDone);
  for (const auto &error : {changesError, untrackedError, unmergedError}) {
    if (error) {
      std::rethrow_exception(error);
    }
  }

  std::map<std::string, std::string> byPath;
  // `diff HEAD` fails in a repository without commits; that is tolerated, so its untracked files
  // still get marks. A failure of the other two commands gives up the whole result.
  if (changed.status == 0) {
    auto fields = GitRun::split0(changed.standardOutput);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      byPath[fields[i + 1]] = mark(fields[i]);
    }
  }
  if (others.status != 0 || conflicts.status != 0) {
    co_return std::nullopt;
  }
  for (auto &file : GitRun::split0(others.standardOutput)) {
    byPath[file] = "?";
  }
  // Written last on purpose: an unmerged path can also appear among the changes, and the conflict
  // has to win.
  for (auto &file : GitRun::split0(conflicts.standardOutput)) {
    byPath[file] = "U";
  }
  co_return Result{topLevel, project(byPath, prefix)};
}

// Both sides are resolved first, so a folder reached through a link still counts as inside the
// repository.
bool WorkspaceGitMarks::contains(const std::string &root, const std::string &directory) {
  std::string r = resolved(root);
  std::string d = resolved(directory);
  return PlatformPath::same(r, d) || PlatformPath::isInside(d, r);
}

// Turns down a repository that is the home folder or holds it. With home /home/u, the tops /,
// /home and /home/u are too broad and /home/u/work is not. Home is compared both as given and
// resolved, as git may print either form.
bool WorkspaceGitMarks::isTooBroad(const std::string &top, const std::string &home) {
  std::string r = PlatformPath::normalized(top);
  if (PlatformPath::isRoot(r)) {
    return true;
  }
  if (home.empty()) {
    return false;
  }
  std::vector<std::string> candidates{PlatformPath::normalized(home)};
  if (auto real = System::finalPath(home)) {
    candidates.push_back(PlatformPath::normalized(*real));
  }
  for (const auto &candidate : candidates) {
    if (PlatformPath::same(r, candidate) || PlatformPath::isInside(candidate, r)) {
      return true;
    }
  }
  return false;
}

// Builds options that blank the commands of each configured filter. The input is NUL-separated
// records of key, line feed and value: "filter.demo.clean\ncmd" yields the name demo and three -c
// settings. An empty result means that nothing needs switching off; nullopt means that it cannot
// be done reliably.
std::optional<std::vector<std::string>>
WorkspaceGitMarks::neutralizedFilterConfig(std::string_view data) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= data.size()) {
    auto end = data.find('\0', at);
    if (end == std::string_view::npos) {
      end = data.size();
    }
    std::string_view piece = data.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) {
      continue;
    }
    std::string_view key = piece.substr(0, piece.find('\n'));
    if (!key.starts_with("filter.")) {
      continue;
    }
    std::string_view rest = key.substr(7);
    if (rest.empty()) {
      continue;
    }
    // The last dot ends the name, since a filter name may hold dots itself: "a.b.clean" gives a.b.
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
      continue;
    }
    std::string_view name = rest.substr(0, dot);
    if (name.empty()) {
      return std::nullopt;
    }
    for (char c : name) {
      auto byte = static_cast<unsigned char>(c);
      // In `-c key=value` the key ends at the first =, so a name containing one would set some
      // other key. Spaces, control characters and bytes beyond ASCII are turned down as well.
      if (byte < 0x21 || byte > 0x7E || c == '=') {
        return std::nullopt;
      }
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
      // Keeps the command line bounded: 32 names make 192 arguments, and one more distinct name
      // gives up.
      if (names.size() > 32) {
        return std::nullopt;
      }
    }
  }
  std::vector<std::string> options;
  for (const auto &name : names) {
    // `required` has to go too, as git treats a required filter without a command as an error.
    options.insert(options.end(),
                   {"-c", "filter." + name + ".clean=", "-c", "filter." + name + ".process=", "-c",
                    "filter." + name + ".required=false"});
  }
  return options;
}

// Looks at the first character alone; a type change (T) or an empty status counts as modified.
std::string WorkspaceGitMarks::mark(std::string_view status) {
  if (status.empty()) {
    return "M";
  }
  switch (status.front()) {
  case 'A':
    return "A";
  case 'D':
    return "D";
  case 'U':
    return "U";
  default:
    return "M";
  }
}

// With the prefix "src/", "src/a.c" marks a.c itself, "src/lib/x.c" marks the folder lib as M, and
// "doc/b" is passed over. An empty prefix lets all paths through.
std::map<std::string, std::string>
WorkspaceGitMarks::project(const std::map<std::string, std::string> &marks,
                           std::string_view prefix) {
  std::map<std::string, std::string> direct;
  std::set<std::string> changedFolders;
  std::set<std::string> conflicted;
  for (const auto &[path, mark] : marks) {
    if (!std::string_view(path).starts_with(prefix)) {
      continue;
    }
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.empty()) {
      continue;
    }
    auto slash = rest.find('/');
    std::string child(rest.substr(0, slash));
    // A slash at the very end is an untracked folder as ls-files prints it ("new/"); it is the
    // child itself, so it keeps its own mark.
    if (slash == std::string_view::npos || slash + 1 == rest.size()) {
      direct[child] = mark;
    } else {
      changedFolders.insert(child);
    }
    if (mark == "U") {
      conflicted.insert(child);
    }
  }
  std::map<std::string, std::string> out;
  for (const auto &[child, mark] : direct) {
    out[child] = conflicted.contains(child) ? "U" : mark;
  }
  // A child's own mark goes before one derived from its contents, but a conflict anywhere below
  // shows as U in both cases.
  for (const auto &child : changedFolders) {
    if (!out.contains(child)) {
      out[child] = conflicted.contains(child) ? "U" : "M";
    }
  }
  return out;
}

} // namespace kestro
