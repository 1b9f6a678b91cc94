#pragma once

// Which Claude Code sessions still have a transcript: the names ending in ".jsonl" in the
// folders of the projects directory. None rather than a partial set when the projects directory
// or one of its folders cannot be listed, so that a passing error never makes sessions look gone.
// Blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DirectoryChanges.hpp"

namespace kestro::ClaudeSessionPresence {

std::optional<std::set<std::string>> transcriptIDs(const std::filesystem::path &projectsDirectory);

// The same listing kept between looks, so that a look at many transcripts that did not change
// costs one status read per folder: a folder (and the projects directory itself) is listed again
// only when its modification time or file number moved since it was listed. A listing taken
// within moments of its folder's last change is not trusted at the next look, since a change in
// the same tick of the file system's clock leaves the time as it was. One caller at a time.
class TranscriptIndex {
public:
  // Brings the listing up to date and gives which of `sessionIDs` have a transcript; none, with
  // nothing kept, when the projects directory or one of its folders cannot be listed.
  std::optional<std::set<std::string>> present(const std::filesystem::path &projectsDirectory,
                                               const std::vector<std::string> &sessionIDs);

  // How many folder listings the looks so far have read (the projects directory's own included).
  std::size_t listingsRead() const { return listingsRead_; }

private:
  struct Folder {
    DirectoryChanges::Stamp stamp;
    bool trusted = false;
    std::set<std::string> ids;
  };
  // Lists one folder of the projects directory; false when it cannot be listed.
  bool listFolder(const std::filesystem::path &path, Folder &folder, std::int64_t lookStarted);

  std::filesystem::path projectsDirectory_;
  std::optional<DirectoryChanges::Stamp> projectsStamp_;
  bool projectsTrusted_ = false;
  // Folder name to its listing; the names are those of the projects directory's last listing.
  std::map<std::string, Folder> folders_;
  std::size_t listingsRead_ = 0;
};

} // namespace kestro::ClaudeSessionPresence
