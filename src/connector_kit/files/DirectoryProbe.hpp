#pragma once

// Checks, within a bounded time, whether a project folder is there and readable, and says why not
// as a FailureDiagnosis. The listing runs on a thread of its own, so a hung mount pins neither the
// caller's executor nor the shared pool, and at most one listing of a path is ever outstanding.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/records/FailureDiagnosis.hpp"

namespace kestro {

struct DirectoryProbe {
  // The outcome of one access test: `denied` is the system refusing the operation itself
  // (EPERM), `unreadable` a lack of read rights (EACCES).
  enum class Access { readable, missing, denied, unreadable };
  // An absent result means the outcome fits none of the classes.
  using AccessTest = std::function<std::optional<Access>(const std::string &path)>;
  using FolderClassifier = std::function<FailureDiagnosis::Folder(const std::string &path)>;

  static constexpr Duration defaultTimeout = std::chrono::seconds(2);

  Duration timeout = defaultTimeout;
  AccessTest access;
  FolderClassifier folder;
  // What the time limit runs on; required once there is an access test.
  std::shared_ptr<Clock> clock;

  // The production probe on `clock`: the live listing test and the folder classifier for `home`.
  static DirectoryProbe live(std::string home, std::shared_ptr<Clock> clock,
                             Duration timeout = defaultTimeout);

  // A diagnosis for a folder that is missing or may not be read; nothing for a readable folder,
  // an empty path, a probe without access test, an unclassified error, a test still running
  // from an earlier call, a test slower than `timeout`, or a cancelled caller. Throws only
  // std::invalid_argument, for an access test without a clock.
  Awaitable<std::optional<FailureDiagnosis>> diagnose(std::string path) const;

  // Lists the folder (links followed) and classifies a failure.
  static std::optional<Access> liveAccess(const std::string &path);
  // The class of a failed listing from its error codes (the error's own, then underlying ones).
  static std::optional<Access> classifyListingError(const std::vector<int> &errorCodes);

  // The user's special folders; `forHome` reads the XDG user-dirs settings with the English
  // names as fallbacks.
  struct UserFolders {
    std::string desktop, documents, downloads;
    static UserFolders forHome(const std::string &home);
  };
  // Where a path lies. `filesystemType` names the file-system type of the mount that holds the
  // path (absent when unknown, which counts as local).
  static FailureDiagnosis::Folder
  classify(const std::string &path, const std::string &home, const UserFolders &folders,
           const std::function<std::optional<std::string>(const std::string &)> &filesystemType);
  // The file-system type of the mount holding `path`, from the text of a mountinfo table.
  static std::optional<std::string> mountFilesystemType(const std::string &path,
                                                        const std::string &mountInfo);

  // Whether an access test of the path is running right now.
  static bool isTesting(const std::string &path);
};

} // namespace kestro
