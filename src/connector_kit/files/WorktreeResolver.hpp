#pragma once

// Maps a working folder inside a git worktree to the main repository it belongs to, so that a
// session running in a worktree is listed under its repository's project. Three shapes are known:
// agent worktrees kept inside the repository ("<repo>/.claude/worktrees/<name>"), read from the
// path alone; any worktree below a folder named "worktrees", read from its ".git" file; and such a
// worktree that is gone from disk, mapped to the one repository of the same folder name seen
// before. Answers read from disk are remembered, in memory and in "worktrees.json".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

class WorktreeResolver {
public:
  static constexpr std::chrono::seconds missRetryInterval{60};
  static constexpr std::size_t maxArchivedEntries = 1000;
  static constexpr std::string_view claudeWorktreesMarker = "/.claude/worktrees/";
  // The largest ".git" file read, as git's own limit: one "gitdir:" line needs far less.
  static constexpr std::uint64_t maxDotGitFileBytes = 1024 * 1024;
  // "worktrees.json" in the support folder.
  static std::filesystem::path defaultArchiveURL();

  // One remembered answer of the archive.
  struct Entry {
    std::string path;
    std::string root;
    bool operator==(const Entry &) const = default;
    Json toJSON() const;
    static Entry fromJSON(const JSONReader &in);
  };
  // The archive file.
  struct File {
    std::int64_t version = 1;
    std::vector<Entry> worktrees;
    bool operator==(const File &) const = default;
    Json toJSON() const;
    static File fromJSON(const JSONReader &in);
  };

  // Loads the archive when one is given; a missing file starts empty silently, a damaged one
  // starts empty with a warning. A lookup that missed is retried after a while of `clock`'s
  // wall time.
  WorktreeResolver(std::optional<std::filesystem::path> archiveURL, std::shared_ptr<Clock> clock);

  // The main repository folder when the directory is, or lies inside, a worktree. Safe to call
  // from any thread; lookups run one at a time.
  std::optional<std::string> projectRoot(std::string_view directory);

  // Trimmed, trailing separators removed (a one-character text and a drive letter with at most
  // one separator stay whole). No other change.
  static std::string normalized(std::string_view path);
  // The repository of an agent worktree path, with the folder below the worktree kept.
  static std::optional<std::string> resolveByShape(std::string_view path);
  // Position of the last "worktrees" component, the final component not counting.
  static std::optional<std::size_t> worktreesComponent(std::string_view path);
  // The repository found by climbing from the folder to the first ".git" entry below
  // "worktrees" and following its "gitdir:" line.
  static std::optional<std::string> resolveOnDisk(const std::string &path);
  // The main repository a worktree's ".git" file points into.
  static std::optional<std::string> mainRepository(const std::filesystem::path &dotGitFile);

private:
  struct Miss {
    std::chrono::system_clock::time_point retryAt;
    bool exists = false;
  };

  void noteCandidate(const std::string &folder);
  std::optional<std::string> sameNamedRoot(const std::string &key) const;
  void save() const;

  std::mutex lock_;
  std::optional<std::filesystem::path> archiveURL_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::string> known_;
  std::vector<std::string> order_;
  std::map<std::string, Miss> misses_;
  std::map<std::string, std::set<std::string>> candidates_;
};

} // namespace kestro
