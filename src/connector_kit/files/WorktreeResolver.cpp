/*
 * Finds the repository behind a worktree folder, trying the cheapest source first. `projectRoot`
 * normalizes the folder, then tries the shape of the path, the remembered answers and the recent
 * misses, and reads the disk only when these settle nothing. A folder that is gone falls back to a
 * known repository of the same name. The lookup holds `lock_`, which guards the maps these steps
 * share. Answers from disk go to the archive, which the constructor loads; an archive that cannot
 * be decoded or written is logged, and lookups go on from memory.
 */
#include "connector_kit/files/WorktreeResolver.hpp"

#include <algorithm>

#include "platform/PlatformPath.hpp"
#include "platform/RegularFile.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("worktrees");
  return log;
}

std::string lastComponent(std::string_view path) {
  auto parts = PlatformPath::components(path);
  return parts.empty() ? std::string() : parts.back();
}

// Splits at every line end: LF, CR, CR LF, VT, FF, NEL and the Unicode line and paragraph
// separators; empty lines are dropped.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) {
      result.push_back(std::move(current));
    }
    // A moved-from string has unspecified content, so it is cleared before the next line starts.
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // CR LF needs no case of its own: it flushes twice, and the second, empty line is dropped.
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // The multi-byte separators below are matched as UTF-8 bytes, with a length check first; a
      // sequence cut off at the end of the text is kept as ordinary text.
      flush();
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
    } else {
      current += text[i];
    }
  }
  flush();
  return result;
}

std::string trimmedBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

} // namespace

fs::path WorktreeResolver::defaultArchiveURL() {
  return System::defaultSupportDirectory() / "worktrees.json";
}

Json WorktreeResolver::Entry::toJSON() const {
  return JSONObjectWriter().set("path", path).set("root", root).take();
}

WorktreeResolver::Entry WorktreeResolver::Entry::fromJSON(const JSONReader &in) {
  // The values fill the members by position. Both are strings, so reordering the members of
  // `Entry` would swap them without a compile error.
  return {in.required<std::string>("path"), in.required<std::string>("root")};
}

Json WorktreeResolver::File::toJSON() const {
  return JSONObjectWriter().set("version", version).set("worktrees", worktrees).take();
}

WorktreeResolver::File WorktreeResolver::File::fromJSON(const JSONReader &in) {
  return {in.required<std::int64_t>("version"), in.required<std::vector<Entry>>("worktrees")};
}

WorktreeResolver::WorktreeResolver(std::optional<fs::path> archiveURL, std::shared_ptr<Clock> clock)
    : archiveURL_(std::move(archiveURL)),
      clock_(Clock::required(std::move(clock), "WorktreeResolver")) {
  if (!archiveURL_) {
    return;
  }
  auto content = System::readFile(*archiveURL_);
  if (!content) {
    return;
  }
  File file;
  try {
    file = ProtocolJSON::decode<File>(*content);
  } catch (const std::exception &error) {
    logger().warning(LogMessage() << "worktrees.json 读不出来，忽略：" << logPrivate(error));
    return;
  }
  for (auto &entry : file.worktrees) {
    // The first of two entries with one path wins. This keeps each key in `order_` once, which the
    // trimming in `projectRoot` relies on.
    if (known_.count(entry.path)) {
      continue;
    }
    known_[entry.path] = entry.root;
    order_.push_back(entry.path);
    // Archived roots count as seen repositories, so a worktree that is gone can be mapped by name
    // right after a start.
    noteCandidate(entry.root);
  }
}

std::string WorktreeResolver::normalized(std::string_view path) {
  std::string text = text::trimmed(path);
  std::size_t count = text::characterCount(text);
  while (true) {
    // The count is in characters, but a separator is one byte, so each removal lowers it by one.
    // "/" and "C:\" stop here; "C:\\" with two separators has four characters and loses one; "a//"
    // goes on down to "a".
    if (count < 4 && (count < 2 || (text.size() > 1 && text[1] == ':'))) {
      break;
    }
    if (!text.ends_with('/') && !text.ends_with('\\')) {
      break;
    }
    text.pop_back();
    --count;
  }
  return text;
}

std::optional<std::string> WorktreeResolver::resolveByShape(std::string_view path) {
  std::string marker(claudeWorktreesMarker);
  auto at = path.rfind(marker);
  if (at == std::string_view::npos) {
    // The backslash form of the marker is tried only when the slash form does not occur.
    std::replace(marker.begin(), marker.end(), '/', '\\');
    at = path.rfind(marker);
  }
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view repository = path.substr(0, at);
  std::string_view after = path.substr(at + marker.size());
  // Both sides must hold something: a marker at the very start names no repository, and one at the
  // end names no worktree.
  if (repository.empty() || after.empty()) {
    return std::nullopt;
  }
  auto separator = after.find_first_of("/\\");
  if (separator == std::string_view::npos) {
    return std::string(repository);
  }
  std::string rest = normalized(after.substr(separator + 1));
  // `normalized` keeps a lone "/", so a doubled separator after the worktree's name would
  // otherwise be added to the repository.
  if (rest.empty() || rest == "/") {
    return std::string(repository);
  }
  // The worktree's name is dropped and the folder below it kept: "/r/.claude/worktrees/fix/src"
  // gives "/r" and "fix/src", then "/r/src".
  return std::string(repository) + after[separator] + rest;
}

std::optional<std::size_t> WorktreeResolver::worktreesComponent(std::string_view path) {
  auto parts = PlatformPath::components(path);
  // This also keeps `size() - 1` below from wrapping round on an empty path.
  if (parts.size() < 2) {
    return std::nullopt;
  }
  // The test lowers `i` before the body runs, so the search starts at the last component but one.
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    if (parts[i] == "worktrees") {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::string> WorktreeResolver::mainRepository(const fs::path &dotGitFile) {
  // Links are followed as git follows them, but only a regular file of at most git's size is
  // read, and the open never waits: a FIFO named ".git" would otherwise hold every lookup behind
  // the lock.
  std::error_code error;
  const fs::path file = fs::canonical(dotGitFile, error);
  if (error) {
    return std::nullopt;
  }
  auto opened = System::openRegularFile(file.string());
  if (!opened || opened->size > maxDotGitFileBytes) {
    return std::nullopt;
  }
  auto content = System::readToEnd(*opened, maxDotGitFileBytes);
  if (!content) {
    return std::nullopt;
  }
  std::optional<std::string> target;
  for (const auto &line : lines(*content)) {
    if (line.starts_with("gitdir:")) {
      // 7 is the length of "gitdir:". The first such line decides, even when nothing follows it.
      target = trimmedBlanks(std::string_view(line).substr(7));
      break;
    }
  }
  if (!target || target->empty()) {
    return std::nullopt;
  }
  // A relative target starts from the folder the ".git" file was found in, not from where a link
  // led. "../../repo/.git/worktrees/x" in "/w/worktrees/x" leads to "/w/repo/.git/worktrees/x",
  // and so to "/w/repo".
  fs::path folder =
      PlatformPath::isAbsolute(*target) ? fs::path(*target) : dotGitFile.parent_path() / *target;
  // A trailing separator has to go first: `parent_path` would strip only that, and the folder
  // names checked below would be one level off.
  folder = PlatformPath::normalized(folder.lexically_normal().string());
  fs::path worktrees = folder.parent_path();
  fs::path dotGit = worktrees.parent_path();
  // Only a target of the form ".git/worktrees/<name>" is a linked worktree. A submodule's ".git"
  // file points into ".git/modules" and gives no answer.
  if (worktrees.filename() != "worktrees" || dotGit.filename() != ".git") {
    return std::nullopt;
  }
  std::string repository = PlatformPath::normalized(dotGit.parent_path().string());
  if (repository.empty() || PlatformPath::isRoot(repository)) {
    return std::nullopt;
  }
  return repository;
}

std::optional<std::string> WorktreeResolver::resolveOnDisk(const std::string &path) {
  auto position = worktreesComponent(path);
  if (!position) {
    return std::nullopt;
  }
  // The climb covers the components after "worktrees" and stops short of that folder: two steps
  // for ".../worktrees/app/src".
  std::size_t steps = PlatformPath::components(path).size() - *position - 1;
  fs::path folder(path);
  std::vector<std::string> climbed; // innermost first
  for (std::size_t step = 0; step < steps; ++step) {
    std::error_code ec;
    auto status = fs::status(folder / ".git", ec);
    // A ".git" directory marks a repository of its own, not a linked worktree, so the climb ends
    // without an answer.
    if (fs::is_directory(status)) {
      return std::nullopt;
    }
    if (fs::exists(status)) {
      auto main = mainRepository(folder / ".git");
      // The first ".git" file ends the climb, whether or not it leads to a repository.
      if (!main || climbed.empty()) {
        return main;
      }
      std::string result = *main;
      if (result.ends_with('/') && result.size() > 1) {
        result.pop_back();
      }
      // Names were collected from the inside out, so they are added in reverse. With the ".git"
      // file in "app" and the repository "/r", "/w/worktrees/app/src/ui" collects "ui", "src" and
      // gives "/r/src/ui".
      for (auto name = climbed.rbegin(); name != climbed.rend(); ++name) {
        result += "/" + *name;
      }
      return result;
    }
    climbed.push_back(folder.filename().string());
    folder = folder.parent_path();
  }
  return std::nullopt;
}

void WorktreeResolver::noteCandidate(const std::string &folder) {
  std::string name = lastComponent(folder);
  if (name.empty() || name == "/") {
    return;
  }
  // The set counts a folder once however often it is noted, which the single-candidate test in
  // `sameNamedRoot` depends on.
  candidates_[name].insert(folder);
}

std::optional<std::string> WorktreeResolver::sameNamedRoot(const std::string &key) const {
  auto found = candidates_.find(lastComponent(key));
  // A name counts only when it is unambiguous. For "/w/worktrees/app", a lone "/src/app" is the
  // answer; once "/old/app" is noted too, there is none.
  if (found == candidates_.end() || found->second.size() != 1 || *found->second.begin() == key) {
    return std::nullopt;
  }
  return *found->second.begin();
}

void WorktreeResolver::save() const {
  if (!archiveURL_) {
    return;
  }
  File file;
  // Written oldest first, so that the order of trimming survives a restart.
  for (const auto &key : order_) {
    if (auto found = known_.find(key); found != known_.end()) {
      file.worktrees.push_back({key, found->second});
    }
  }
  try {
    System::makePrivateDirectory(archiveURL_->parent_path());
    System::writePrivateFile(ProtocolJSON::encode(file), *archiveURL_);
  } catch (const std::exception &error) {
    logger().warning(LogMessage() << "worktrees.json 写不进去：" << logPrivate(error));
  }
}

std::optional<std::string> WorktreeResolver::projectRoot(std::string_view directory) {
  std::string key = normalized(directory);
  if (key.empty()) {
    return std::nullopt;
  }
  // The lock is held through the disk reads and the save. It is not recursive, so nothing called
  // from here may call `projectRoot`.
  std::lock_guard guard(lock_);
  if (auto repository = resolveByShape(key)) {
    noteCandidate(*repository);
    return repository;
  }
  // An ordinary folder costs no disk access; it is noted as a possible repository for worktrees
  // that vanish later.
  if (!worktreesComponent(key)) {
    noteCandidate(key);
    return std::nullopt;
  }
  // A remembered answer is not checked against the disk again, so it still holds after its
  // worktree is deleted.
  if (auto found = known_.find(key); found != known_.end()) {
    return found->second;
  }
  auto now = clock_->wallNow();
  if (auto miss = misses_.find(key); miss != misses_.end() && now < miss->second.retryAt) {
    // The name search is repeated even while the miss is fresh, since a matching repository may
    // have been noted in the meantime.
    return miss->second.exists ? std::nullopt : sameNamedRoot(key);
  }
  if (auto repository = resolveOnDisk(key)) {
    misses_.erase(key);
    known_[key] = *repository;
    order_.push_back(key);
    noteCandidate(*repository);
    if (order_.size() > maxArchivedEntries) {
      // Usually one entry goes, the oldest. A larger archive is cut in one pass: 1200 loaded
      // entries and a new one drop 201. `known_` is trimmed first because `order_` supplies the
      // keys.
      std::size_t excess = order_.size() - maxArchivedEntries;
      for (std::size_t i = 0; i < excess; ++i) {
        known_.erase(order_[i]);
      }
      order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    save();
    return repository;
  }
  std::error_code ec;
  // The link itself is tested, so a dangling link still counts as existing and gets no answer by
  // name.
  bool exists = fs::exists(fs::symlink_status(key, ec));
  misses_[key] = Miss{now + missRetryInterval, exists};
  return exists ? std::nullopt : sameNamedRoot(key);
}

} // namespace kestro
