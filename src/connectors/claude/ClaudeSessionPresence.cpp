#include "connectors/claude/ClaudeSessionPresence.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestro::ClaudeSessionPresence {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view extension = ".jsonl";

// A listing is trusted once its folder's last change lies this far before the look that took it;
// the file system's clock runs in coarse ticks, and a file system on another machine may lag.
constexpr std::int64_t settledNanoseconds = 2'000'000'000;

std::int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds the session ids of the transcripts in `folder`; false when it cannot be listed.
bool addTranscriptIDs(const fs::path &folder, std::set<std::string> &ids) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return false;
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.ends_with(extension)) {
      ids.insert(name.substr(0, name.size() - extension.size()));
    }
  }
  return !error;
}

// The names of the real folders (links not followed) in the projects directory; none when it
// cannot be listed.
std::optional<std::vector<std::string>> projectFolders(const fs::path &projectsDirectory) {
  std::error_code error;
  fs::directory_iterator projects(projectsDirectory, error);
  if (error) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; projects != fs::directory_iterator(); projects.increment(error)) {
    std::error_code lookError;
    if (projects->symlink_status(lookError).type() == fs::file_type::directory && !lookError) {
      names.push_back(projects->path().filename().string());
    }
  }
  if (error) {
    return std::nullopt;
  }
  return names;
}

} // namespace

std::optional<std::set<std::string>> transcriptIDs(const fs::path &projectsDirectory) {
  auto folders = projectFolders(projectsDirectory);
  if (!folders) {
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const auto &name : *folders) {
    if (!addTranscriptIDs(projectsDirectory / name, ids)) {
      return std::nullopt;
    }
  }
  return ids;
}

std::optional<std::set<std::string>>
TranscriptIndex::present(const fs::path &projectsDirectory,
                         const std::vector<std::string> &sessionIDs) {
  const std::int64_t lookStarted = wallNanoseconds();
  const auto settled = [lookStarted](const DirectoryChanges::Stamp &stamp) {
    return lookStarted - stamp.modified >= settledNanoseconds;
  };
  const auto forget = [this] {
    projectsStamp_.reset();
    folders_.clear();
  };
  if (projectsDirectory != projectsDirectory_) {
    forget();
    projectsDirectory_ = projectsDirectory;
  }

  // Each stamp is read before its listing, so that a change during the listing moves the time
  // away from the one kept and shows at the next look.
  auto projectsStamp = DirectoryChanges::stampFollowingLink(projectsDirectory);
  if (!projectsStamp) {
    forget();
    return std::nullopt;
  }
  if (!projectsStamp_ || !projectsTrusted_ || *projectsStamp_ != *projectsStamp) {
    ++listingsRead_;
    auto names = projectFolders(projectsDirectory);
    if (!names) {
      forget();
      return std::nullopt;
    }
    std::map<std::string, Folder> folders;
    for (auto &name : *names) {
      auto kept = folders_.find(name);
      folders.emplace(std::move(name), kept != folders_.end() ? std::move(kept->second) : Folder{});
    }
    folders_ = std::move(folders);
    projectsStamp_ = projectsStamp;
    projectsTrusted_ = settled(*projectsStamp);
  }

  for (auto &[name, folder] : folders_) {
    const fs::path path = projectsDirectory / name;
    auto stamp = DirectoryChanges::stamp(path);
    if (stamp && folder.trusted && folder.stamp == *stamp) {
      continue;
    }
    ++listingsRead_;
    std::set<std::string> ids;
    if (!stamp || !addTranscriptIDs(path, ids)) {
      forget();
      return std::nullopt;
    }
    folder.ids = std::move(ids);
    folder.stamp = *stamp;
    folder.trusted = settled(*stamp);
  }

  // Each folder's sorted ids are walked once beside the sorted ids asked for, rather than every
  // id looked up in every folder.
  std::set<std::string> found;
  const std::set<std::string> wanted(sessionIDs.begin(), sessionIDs.end());
  for (const auto &[name, folder] : folders_) {
    std::set_intersection(wanted.begin(), wanted.end(), folder.ids.begin(), folder.ids.end(),
                          std::inserter(found, found.end()));
  }
  return found;
}

} // namespace kestro::ClaudeSessionPresence
