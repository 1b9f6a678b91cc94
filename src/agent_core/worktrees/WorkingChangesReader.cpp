/*
 * Runs git commands one after another and folds their outputs into one list of changed files.
 * `changes` settles the repository, branch and base revision, then takes counts and states from
 * two diffs that `parseTracked` joins by path, and patches from a third that `attachPatches` hands
 * out by name. Untracked files enter as bare entries, and `untrackedFile` reads them only after
 * the list is sorted and shortened. `applyLimits` comes last, so tracked and untracked patches
 * share one size budget. No results are kept between calls.
 */
#include "agent_core/worktrees/WorkingChangesReader.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/RegularFile.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

using Args = std::vector<std::string>;

ConnectorError readerError(std::string message) {
  return ConnectorError::refusal(std::move(message));
}

ConnectorError exitError(int status) {
  return readerError("读取改动失败（git 退出码 " + std::to_string(status) + "）");
}

// The whole text must be a number: "12" gives 12, "12x" gives nothing because parsing stops before
// the end. The "-" that numstat writes for a binary file gives nothing too, which `parseTracked`
// relies on.
std::optional<std::int64_t> count(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Pieces of git's -z output, empty ones kept.
std::vector<std::string> splitKeepingEmpty(std::string_view data) {
  // Positions matter to `parseTracked`, which finds a rename's two names by counting pieces. Input
  // that ends in NUL gives one last empty piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) {
      out.push_back(text::repairedUTF8(data.substr(start)));
      return out;
    }
    out.push_back(text::repairedUTF8(data.substr(start, end - start)));
    start = end + 1;
  }
}

// The name on a "+++ " or "--- " header line after its "b/" or "a/" prefix; nothing when the
// line is not that header.
std::optional<std::string> headerName(std::string_view line, std::string_view marker,
                                      std::string_view prefix) {
  if (!line.starts_with(marker)) {
    return std::nullopt;
  }
  std::string name(line.substr(marker.size()));
  // Git ends this header with a tab when the name holds a space: "+++ b/my file\t" gives "my
  // file". The tab goes first because the unquoting expects a closing quote at the very end.
  if (name.ends_with('\t')) {
    name.pop_back();
  }
  if (name.starts_with('"')) {
    name = WorkingChangesReader::unquotedPath(name);
  }
  // Tested after unquoting, since the prefix stands inside the quotes. "/dev/null", the absent
  // side of an added or deleted file, has no such prefix and gives nothing.
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size());
}

// A patch past the per-file limit keeps its first bytes up to their last line feed.
void cutToFileLimit(ChangedFile &file) {
  if (!file.patch || file.patch->size() <= WorkingChanges::maxPatchBytes) {
    return;
  }
  // Cutting just after a line feed leaves whole diff lines and splits no UTF-8 character. With no
  // line feed within the limit the patch becomes empty but stays present, marked as truncated.
  std::string_view head = std::string_view(*file.patch).substr(0, WorkingChanges::maxPatchBytes);
  auto last = head.rfind('\n');
  file.patch =
      last == std::string_view::npos ? std::string() : text::repairedUTF8(head.substr(0, last + 1));
  file.truncated = true;
}

} // namespace

WorkingChangesReader::WorkingChangesReader(GitRunner run, std::shared_ptr<Clock> clock)
    : run_(std::move(run)), clock_(Clock::required(std::move(clock), "WorkingChangesReader")) {}

GitRunner WorkingChangesReader::runGit(std::shared_ptr<Clock> clock) {
  GitRunnerSettings settings;
  settings.clock = std::move(clock);
  return GitRun::make(std::move(settings));
}

Awaitable<GitOutput> WorkingChangesReader::git(std::vector<std::string> arguments,
                                               std::string directory, bool allowFailure,
                                               std::size_t limit) const {
  // `-c` is an option of git itself, so these must stand before the subcommand in `arguments`.
  std::vector<std::string> full = GitRun::safetyConfig();
  full.insert(full.end(), arguments.begin(), arguments.end());
  auto runner = run_;
  auto output = co_await runner(std::move(full), std::move(directory), limit);
  // Callers for which a non-zero status is an answer, such as "no commit yet", pass `allowFailure`
  // and look at the status themselves.
  if (output.status != 0 && !allowFailure) {
    throw exitError(output.status);
  }
  co_return output;
}

Awaitable<WorkingChanges>
WorkingChangesReader::changes(std::string directory,
                              std::optional<ManagedWorktree> worktree) const {
  const Args insideCommand{"rev-parse", "--is-inside-work-tree"};
  const auto inside = co_await git(insideCommand, directory, true);
  // Both tests are needed: inside the ".git" folder git exits with 0 but prints "false".
  if (inside.status != 0 || GitRun::trimmedText(inside.standardOutput) != "true") {
    throw readerError("这个目录不是 git 仓库");
  }
  const Args branchCommand{"symbolic-ref", "--short", "-q", "HEAD"};
  const auto branchOutput = co_await git(branchCommand, directory, true);
  std::optional<std::string> branch;
  // A detached HEAD is no symbolic ref, so git exits non-zero and `branch` stays empty.
  if (branchOutput.status == 0) {
    if (auto name = GitRun::trimmedText(branchOutput.standardOutput); !name.empty()) {
      branch = name;
    }
  }
  const Args headCommand{"rev-parse", "--verify", "-q", "HEAD^{commit}"};
  const auto headOutput = co_await git(headCommand, directory, true);
  const bool headExists = headOutput.status == 0;

  // Before the first commit there is no HEAD to compare with; against the empty tree every file in
  // the index counts as added.
  std::string base = headExists ? "HEAD" : std::string(emptyTree);
  std::optional<std::string> mergeTarget;
  if (worktree && headExists) {
    // With the full ref name a tag of the same name is not taken instead, and the argument cannot
    // begin with "-".
    const Args mergeBaseCommand{"merge-base", "refs/heads/" + worktree->baseBranch, "HEAD"};
    const auto mergeBase = co_await git(mergeBaseCommand, directory, true);
    const std::string found = GitRun::trimmedText(mergeBase.standardOutput);
    if (mergeBase.status == 0 && !found.empty()) {
      base = found;
      // Set only when the merge base was found. With the recorded commit as base it stays empty,
      // and when that is unusable too, the base remains HEAD.
      mergeTarget = worktree->baseBranch;
    } else if (!worktree->baseCommit.empty() && !worktree->baseCommit.starts_with('-')) {
      // A revision never starts with "-": such a value from the record is not passed on as an
      // option.
      base = worktree->baseCommit;
    }
  }

  const Args filterCommand{"config", "-z", "--get-regexp", "^filter\\."};
  const auto filters = co_await git(filterCommand, directory, true);
  // `git config --get-regexp` exits with 1 when nothing matches, the normal case of a repository
  // without filters. Only higher statuses are failures.
  if (filters.status > 1) {
    throw exitError(filters.status);
  }
  const auto neutralized = GitRun::neutralizedFilterConfig(filters.standardOutput);
  if (!neutralized) {
    throw readerError("这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动");
  }
  // The filter options are `-c` options too and so precede "diff". All three diffs share this
  // prefix: base, rename detection and the form of the paths must agree, because their outputs are
  // joined by exact path.
  Args prefix = *neutralized;
  prefix.insert(prefix.end(), {"diff", base, "-M", "--relative", "--no-color", "--no-ext-diff",
                               "--no-textconv", "--ignore-submodules=all"});

  Args numstatCommand = prefix;
  numstatCommand.insert(numstatCommand.end(), {"--numstat", "-z", "--", "."});
  const auto numstat = co_await git(numstatCommand, directory, false);
  Args nameStatusCommand = prefix;
  nameStatusCommand.insert(nameStatusCommand.end(), {"--name-status", "-z", "--", "."});
  const auto nameStatus = co_await git(nameStatusCommand, directory, false);
  std::vector<ChangedFile> files = parseTracked(numstat.standardOutput, nameStatus.standardOutput);

  if (!files.empty()) {
    Args patchCommand = prefix;
    // The patches are told apart by their "a/" and "b/" names, which the user's configuration
    // may change (diff.noprefix, diff.mnemonicPrefix): the prefixes are named here.
    patchCommand.insert(patchCommand.end(),
                        {"--src-prefix=a/", "--dst-prefix=b/", "-U3", "--", "."});
    std::optional<GitOutput> patches;
    try {
      // Only the size overrun is caught; a time-out or a failing git here still ends the whole
      // read.
      patches = co_await git(patchCommand, directory, false, maxPatchOutputBytes);
    } catch (const GitOutputTooLarge &) {
      // Too much to show: the files are listed without patches.
    }
    if (patches) {
      // The names in `files` were repaired the same way, and patches are matched to them by equal
      // text.
      attachPatches(text::repairedUTF8(patches->standardOutput), files);
    }
  }

  const Args untrackedCommand{"ls-files", "--others", "--exclude-standard", "-z", "--", "."};
  const auto untracked = co_await git(untrackedCommand, directory, false);
  std::vector<std::string> tracked;
  for (const auto &file : files) {
    tracked.push_back(file.path);
  }
  std::sort(tracked.begin(), tracked.end());
  for (auto &path : GitRun::split0(untracked.standardOutput)) {
    // After `git rm --cached` a path can be in both lists: deleted for the diff, untracked for
    // `ls-files`. The entry from the diff wins, so the path appears once.
    if (std::binary_search(tracked.begin(), tracked.end(), path)) {
      continue;
    }
    ChangedFile placeholder;
    placeholder.path = std::move(path);
    placeholder.status = ChangedFile::Status::untracked;
    files.push_back(std::move(placeholder));
  }

  // Sorting precedes the shortening, so the files kept are the first by path, wherever they came
  // from.
  std::stable_sort(files.begin(), files.end(),
                   [](const ChangedFile &a, const ChangedFile &b) { return a.path < b.path; });
  // Taken before the list is shortened: 450 changed files give 300 entries and a total of 450.
  const auto totalFiles = static_cast<std::int64_t>(files.size());
  if (files.size() > WorkingChanges::maxFiles) {
    files.resize(WorkingChanges::maxFiles);
  }
  // Only the untracked files that stay in the document are read, off the main context.
  std::vector<std::size_t> toRead;
  // `paths[i]` belongs to `files[toRead[i]]`. The indexes hold only while `files` is neither
  // sorted nor resized before the results are put back.
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].status == ChangedFile::Status::untracked) {
      toRead.push_back(i);
      paths.push_back(files[i].path);
    }
  }
  if (!paths.empty()) {
    // Works on its own copies, as it runs away from this coroutine's context. It gives exactly one
    // result per path in the same order, which the write-back below needs.
    auto readAll = [paths, directory] {
      std::vector<ChangedFile> read;
      read.reserve(paths.size());
      for (const auto &path : paths) {
        read.push_back(untrackedFile(path, directory));
      }
      return read;
    };
    auto read = co_await runBlocking(std::move(readAll));
    for (std::size_t i = 0; i < toRead.size(); ++i) {
      files[toRead[i]] = std::move(read[i]);
    }
  }
  // Needs the final order and the untracked patches in place: the budget is spent in path order.
  applyLimits(files);

  co_return WorkingChanges::make(directory, branch, ProtocolJSON::timestamp(clock_->wallNow()),
                                 std::move(files), totalFiles, mergeTarget);
}

// Numstat has the counts but no state, name-status the state but no counts. The counts go into a
// map by new path first, then each name-status record looks itself up there.
std::vector<ChangedFile> WorkingChangesReader::parseTracked(std::string_view numstat,
                                                            std::string_view nameStatus) {
  struct Counts {
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
  };
  std::map<std::string, Counts> counts;
  const auto pieces = splitKeepingEmpty(numstat);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string &piece = pieces[i];
    if (piece.empty()) {
      continue;
    }
    // Only the first two tabs separate fields. With -z a path is not quoted and may hold tabs
    // itself: "3\t1\ta\tb" gives 3, 1 and "a\tb".
    const auto firstTab = piece.find('\t');
    const auto secondTab =
        firstTab == std::string::npos ? std::string::npos : piece.find('\t', firstTab + 1);
    if (secondTab == std::string::npos) {
      continue;
    }
    std::string path = piece.substr(secondTab + 1);
    // A rename leaves the path empty and puts both names in the next pieces: "1\t2\t", "old",
    // "new". The entry is stored under "new", and `i` skips both names so that neither is taken
    // for a record.
    if (path.empty()) {
      if (i + 2 < pieces.size()) {
        path = pieces[i + 2];
        i += 2;
      } else {
        path.clear();
        i = pieces.size();
      }
    }
    Counts entry{count(std::string_view(piece).substr(0, firstTab)),
                 count(std::string_view(piece).substr(firstTab + 1, secondTab - firstTab - 1))};
    counts.emplace(std::move(path), entry);
  }

  std::vector<ChangedFile> files;
  const auto fields = GitRun::split0(nameStatus);
  // Gives an empty string past the end, so a record cut short does not read out of range.
  auto field = [&](std::size_t at) { return at < fields.size() ? fields[at] : std::string(); };
  for (std::size_t i = 0; i < fields.size();) {
    // Only the first letter counts, since a rename comes with its similarity, as in "R100".
    // Renames and copies take three fields, the others two; a wrong step would shift every later
    // record.
    const char letter = fields[i].empty() ? ' ' : fields[i][0];
    ChangedFile file;
    if (letter == 'R') {
      file.status = ChangedFile::Status::renamed;
      file.oldPath = field(i + 1);
      file.path = field(i + 2);
      i += 3;
    } else if (letter == 'C') {
      // A copy leaves its source in place, so it is listed as added and the source's name is not
      // kept.
      file.status = ChangedFile::Status::added;
      file.path = field(i + 2);
      i += 3;
    } else {
      file.path = field(i + 1);
      // Letters not named here, such as "T" for a changed file type, count as modified.
      file.status = letter == 'A'   ? ChangedFile::Status::added
                    : letter == 'D' ? ChangedFile::Status::deleted
                    : letter == 'U' ? ChangedFile::Status::conflicted
                                    : ChangedFile::Status::modified;
      i += 2;
    }
    if (auto found = counts.find(file.path); found != counts.end()) {
      // Both counts missing is numstat's "-\t-", a binary file; its counts are left unset rather
      // than 0.
      if (!found->second.added && !found->second.removed) {
        file.binary = true;
      } else {
        file.added = found->second.added.value_or(0);
        file.removed = found->second.removed.value_or(0);
      }
    } else {
      file.added = 0;
      file.removed = 0;
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string WorkingChangesReader::unquotedPath(std::string_view name) {
  if (name.size() < 2 || !name.starts_with('"') || !name.ends_with('"')) {
    return std::string(name);
  }
  std::string out;
  const std::string_view inner = name.substr(1, name.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it stands.
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out += inner[i];
      continue;
    }
    const char next = inner[++i];
    switch (next) {
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    default:
      // Three octal digits are one byte, not one character: \303\251 gives 0xC3 0xA9, the UTF-8
      // for "é". A first digit of at most 3 keeps the value within 255.
      if (next >= '0' && next <= '3' && i + 2 < inner.size() && inner[i + 1] >= '0' &&
          inner[i + 1] <= '7' && inner[i + 2] >= '0' && inner[i + 2] <= '7') {
        out += static_cast<char>(((next - '0') << 6) | ((inner[i + 1] - '0') << 3) |
                                 (inner[i + 2] - '0'));
        i += 2;
      } else {
        out += next; // \" and \\ and anything else stand for themselves
      }
    }
  }
  return out;
}

void WorkingChangesReader::attachPatches(std::string_view patchText,
                                         std::vector<ChangedFile> &files) {
  // File content in a patch carries a leading space, "+" or "-", so a line that starts with "diff
  // --git " can only open the next file.
  constexpr std::string_view separator = "\ndiff --git ";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = patchText.find(separator, start);
    pieces.push_back(patchText.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                          : at - start));
    if (at == std::string_view::npos) {
      break;
    }
    start = at + separator.size();
  }
  // The first file has no line feed before it, so the separator misses it; 11 is the length of
  // "diff --git ".
  if (!pieces.empty() && pieces.front().starts_with("diff --git ")) {
    pieces.front().remove_prefix(11);
  }
  std::map<std::string, std::string> patches;
  for (const auto piece : pieces) {
    const auto hunk = piece.find("\n@@ ");
    // Pure renames, mode changes and binary files have no hunk, so they get no patch.
    if (hunk == std::string_view::npos) {
      continue;
    }
    std::optional<std::string> newName;
    std::optional<std::string> oldName;
    // Only the lines before the first hunk are searched. Further down, a removed line "-- a/x"
    // shows as "--- a/x" and would pass for a header.
    for (const auto &line : text::splitDroppingEmpty(piece.substr(0, hunk), "\n")) {
      if (auto name = headerName(line, "+++ ", "b/")) {
        newName = std::move(name);
      } else if (auto old = headerName(line, "--- ", "a/")) {
        oldName = std::move(old);
      }
    }
    // A deleted file has "/dev/null" as its new side, so its old name is the key, which is also
    // its path in `files`.
    const auto key = newName ? newName : oldName;
    if (!key) {
      continue;
    }
    std::string patch(piece.substr(hunk + 1));
    // The separator took the line feed that ended this piece unless it was the last one; it is
    // given back here.
    if (!patch.ends_with('\n')) {
      patch += '\n';
    }
    patches[*key] = std::move(patch);
  }
  for (auto &file : files) {
    if (auto found = patches.find(file.path); found != patches.end()) {
      file.patch = found->second;
    }
  }
}

ChangedFile WorkingChangesReader::untrackedFile(const std::string &path,
                                                const std::string &directory) {
  ChangedFile file;
  file.path = path;
  file.status = ChangedFile::Status::untracked;
  // One descriptor for the checks and the bytes, opened beneath the folder: no link is followed
  // in any component (a folder swapped for a link after git listed it leads nowhere), a FIFO does
  // not block, and a file swapped or grown after the check cannot change what is read.
  std::optional<System::RegularFile> opened;
  System::OpenOutcome root = System::openDirectory(directory);
  if (root.entry && root.entry->type == System::OpenedEntry::Type::directory) {
    System::OpenOutcome entry = System::openBeneath(root.entry->descriptor, path);
    if (entry.entry && entry.entry->type == System::OpenedEntry::Type::regular) {
      opened = System::regularFile(std::move(*entry.entry));
    }
  }
  // A folder that cannot be opened, a link or anything else but a regular file is listed as
  // binary, without counts or patch.
  if (!opened) {
    file.binary = true;
    return file;
  }
  if (opened->size > maxUntrackedBytes) {
    file.truncated = true;
    return file;
  }
  auto bytes = System::readToEnd(*opened, maxUntrackedBytes);
  // Too large or not read to the end: the file is still listed, marked as truncated and without
  // counts.
  if (!bytes) {
    file.truncated = true;
    return file;
  }
  // The NUL search covers the first 8,000 bytes, the UTF-8 check all of them. Failing either makes
  // the file binary.
  if (std::string_view(*bytes).substr(0, binaryProbeBytes).find('\0') != std::string_view::npos ||
      !text::isValidUTF8(*bytes)) {
    file.binary = true;
    return file;
  }
  // An empty file has no line to show, so it gets zero counts and no patch.
  if (bytes->empty()) {
    file.added = 0;
    file.removed = 0;
    return file;
  }
  // These are views into `bytes`, which must outlive them. A final line feed opens no further
  // line: "a\n" is one line, "a\nb" is two.
  std::vector<std::string_view> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Up to 300 of these are held at once: the patch is built only as far as the per-file limit
  // keeps it (a file of line feeds alone would give twice its size), then cut as every patch is.
  std::string patch = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (const auto line : lines) {
    // Stops only once the limit is passed, never at it, so `cutToFileLimit` sees the excess and
    // sets `truncated`.
    if (patch.size() > WorkingChanges::maxPatchBytes) {
      break;
    }
    patch += '+';
    patch += line;
    patch += '\n';
  }
  // Git's own marker for a missing final line feed: "a\nb" gives "@@ -0,0 +1,2 @@", "+a", "+b" and
  // then this line.
  if (!bytes->ends_with('\n')) {
    patch += "\\ No newline at end of file\n";
  }
  // Counts the whole file, even when the patch below is cut.
  file.added = static_cast<std::int64_t>(lines.size());
  file.removed = 0;
  file.patch = std::move(patch);
  cutToFileLimit(file);
  return file;
}

// Goes through the files in their given order and holds each patch to the per-file limit, then all
// of them to the total. At 200,000 bytes each, twenty patches use up 4,000,000 and the
// twenty-first is dropped.
void WorkingChangesReader::applyLimits(std::vector<ChangedFile> &files) {
  std::size_t budget = WorkingChanges::maxTotalPatchBytes;
  for (auto &file : files) {
    if (!file.patch) {
      continue;
    }
    // Changes nothing for an untracked file, whose patch was already cut when it was built.
    cutToFileLimit(file);
    if (file.patch->size() > budget) {
      file.patch.reset();
      file.truncated = true;
      // Once one patch does not fit, no later non-empty one is kept either, even if it is small
      // enough for what was left.
      budget = 0;
    } else {
      budget -= file.patch->size();
    }
  }
}

} // namespace kestro
