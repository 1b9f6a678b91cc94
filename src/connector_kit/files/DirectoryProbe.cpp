#include "connector_kit/files/DirectoryProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async/Timeout.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The paths whose access test is running, process-wide. Paths compare exactly as given.
struct InFlightPaths {
  std::mutex lock;
  std::set<std::string> paths;
};

InFlightPaths &inFlight() {
  static InFlightPaths *paths = new InFlightPaths(); // outlives threads still testing at exit
  return *paths;
}

using Answer = std::optional<DirectoryProbe::Access>;

std::string standardized(const std::string &path) {
  if (path.empty()) {
    return path;
  }
  return PlatformPath::normalized(fs::path(path).lexically_normal().string());
}

bool isAtOrBelow(const std::string &path, const std::string &folder) {
  return path == folder || path.starts_with(folder + "/");
}

bool isNetworkFilesystem(const std::string &type) {
  static const std::set<std::string> network = {"nfs",
                                                "nfs4",
                                                "cifs",
                                                "smb3",
                                                "smbfs",
                                                "ncpfs",
                                                "afs",
                                                "ceph",
                                                "glusterfs",
                                                "lustre",
                                                "gpfs",
                                                "beegfs",
                                                "davfs",
                                                "fuse.sshfs",
                                                "fuse.rclone",
                                                "fuse.s3fs",
                                                "fuse.davfs",
                                                "fuse.gvfsd-fuse",
                                                "fuse.glusterfs",
                                                "fuse.ceph",
                                                "fuse.juicefs"};
  return network.count(type) > 0;
}

// Undoes the octal escapes (\040 for a blank) of a mountinfo field.
std::string unescapedMountField(const std::string &field) {
  std::string result;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      result += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                  (field[i + 3] - '0'));
      i += 3;
    } else {
      result += field[i];
    }
  }
  return result;
}

// The value of one XDG_*_DIR entry of user-dirs.dirs, "$HOME" expanded.
std::optional<std::string> userDir(const std::string &settings, const std::string &name,
                                   const std::string &home) {
  std::istringstream in(settings);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name + "=")) {
      continue;
    }
    std::string value = line.substr(name.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) {
      value = home + value.substr(5);
    }
    if (value.starts_with('/')) {
      return value;
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<DirectoryProbe::Access>
DirectoryProbe::classifyListingError(const std::vector<int> &errorCodes) {
  auto has = [&](int code) {
    return std::find(errorCodes.begin(), errorCodes.end(), code) != errorCodes.end();
  };
  if (has(EPERM)) {
    return Access::denied;
  }
  if (has(EACCES)) {
    return Access::unreadable;
  }
  if (has(ENOENT) || has(ENOTDIR)) {
    return Access::missing;
  }
  return std::nullopt;
}

std::optional<DirectoryProbe::Access> DirectoryProbe::liveAccess(const std::string &path) {
  std::error_code ec;
  fs::directory_iterator listing(path, ec);
  // The first entry proves the folder can be read; the rest of a large folder is not needed.
  if (!ec && listing != fs::directory_iterator()) {
    listing.increment(ec);
  }
  if (!ec) {
    return Access::readable;
  }
  return classifyListingError({ec.value()});
}

DirectoryProbe::UserFolders DirectoryProbe::UserFolders::forHome(const std::string &home) {
  const char *configHome = std::getenv("XDG_CONFIG_HOME");
  fs::path settingsFile = (configHome != nullptr && configHome[0] == '/')
                              ? fs::path(configHome) / "user-dirs.dirs"
                              : fs::path(home) / ".config" / "user-dirs.dirs";
  std::string settings = System::readFile(settingsFile).value_or("");
  return {userDir(settings, "XDG_DESKTOP_DIR", home).value_or(home + "/Desktop"),
          userDir(settings, "XDG_DOCUMENTS_DIR", home).value_or(home + "/Documents"),
          userDir(settings, "XDG_DOWNLOAD_DIR", home).value_or(home + "/Downloads")};
}

FailureDiagnosis::Folder DirectoryProbe::classify(
    const std::string &path, const std::string &home, const UserFolders &folders,
    const std::function<std::optional<std::string>(const std::string &)> &filesystemType) {
  const std::string p = standardized(path);
  const std::string h = standardized(home);
  // A special folder that is the home folder itself (an unset XDG entry may say so) names no kind.
  auto special = [&](const std::string &folder) {
    std::string f = standardized(folder);
    return !f.empty() && f != h && isAtOrBelow(p, f);
  };
  if (special(folders.desktop)) {
    return FailureFolder::desktop;
  }
  if (special(folders.documents)) {
    return FailureFolder::documents;
  }
  if (special(folders.downloads)) {
    return FailureFolder::downloads;
  }
  if (!h.empty() && isAtOrBelow(p, h + "/Library/Mobile Documents")) {
    return FailureFolder::iCloudDrive;
  }
  auto type = filesystemType ? filesystemType(p) : std::nullopt;
  if (type && isNetworkFilesystem(*type)) {
    return FailureFolder::networkVolume;
  }
  // Removable media are mounted below these folders.
  auto parts = PlatformPath::components(p);
  bool onMedia = (parts.size() >= 3 && parts[0] == "media") ||
                 (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media") ||
                 (parts.size() >= 2 && parts[0] == "mnt");
  return onMedia ? FailureFolder::removableVolume : FailureFolder::other;
}

std::optional<std::string> DirectoryProbe::mountFilesystemType(const std::string &path,
                                                               const std::string &mountInfo) {
  std::istringstream in(mountInfo);
  std::string line;
  std::optional<std::string> best;
  std::size_t bestLength = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts{std::istream_iterator<std::string>(fields),
                                   std::istream_iterator<std::string>()};
    auto dash = std::find(parts.begin(), parts.end(), "-");
    if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end()) {
      continue;
    }
    std::string mountPoint = unescapedMountField(parts[4]);
    bool holds = mountPoint == "/" || isAtOrBelow(path, mountPoint);
    if (holds && mountPoint.size() >= bestLength) {
      best = *(dash + 1);
      bestLength = mountPoint.size();
    }
  }
  return best;
}

bool DirectoryProbe::isTesting(const std::string &path) {
  auto &flight = inFlight();
  std::lock_guard guard(flight.lock);
  return flight.paths.count(path) > 0;
}

DirectoryProbe DirectoryProbe::live(std::string home, std::shared_ptr<Clock> clock,
                                    Duration timeout) {
  UserFolders folders = UserFolders::forHome(home);
  DirectoryProbe probe;
  probe.clock = Clock::required(std::move(clock), "DirectoryProbe");
  probe.timeout = timeout;
  probe.access = &DirectoryProbe::liveAccess;
  probe.folder = [home = std::move(home), folders](const std::string &path) {
    return classify(path, home, folders, [](const std::string &standardPath) {
      const std::string table = System::readFile("/proc/self/mountinfo").value_or("");
      return mountFilesystemType(standardPath, table);
    });
  };
  return probe;
}

Awaitable<std::optional<FailureDiagnosis>> DirectoryProbe::diagnose(std::string path) const {
  // Copied before the first suspension: the probe may be a temporary of the caller's.
  const AccessTest test = access;
  const FolderClassifier folderOf = folder;
  const std::shared_ptr<Clock> timer = clock;
  const Duration limit = timeout;
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (path.empty() || !test || cancellation.cancelled() != boost::asio::cancellation_type::none) {
    co_return std::nullopt;
  }
  Clock::required(timer, "DirectoryProbe");
  {
    auto &flight = inFlight();
    std::lock_guard guard(flight.lock);
    if (!flight.paths.insert(path).second) {
      co_return std::nullopt; // an earlier test of this path still runs
    }
  }
  OneShot<Answer> box;
  // A thread of its own: the listing may block for as long as the mount hangs. A late answer
  // goes to a box nobody waits for.
  std::thread([test, path, box] {
    Answer answer;
    try {
      answer = test(path);
    } catch (...) {
      answer.reset();
    }
    {
      auto &flight = inFlight();
      std::lock_guard guard(flight.lock);
      flight.paths.erase(path);
    }
    box.resume(answer);
  }).detach();

  Answer answer;
  try {
    auto listing = box.value();
    std::optional<Answer> inTime = co_await withTimeout(*timer, std::move(listing), limit);
    answer = inTime.value_or(std::nullopt);
  } catch (...) {
    answer.reset(); // the caller was cancelled
  }
  if (!answer) {
    co_return std::nullopt;
  }
  switch (*answer) {
  case Access::readable:
    co_return std::nullopt;
  case Access::missing:
    co_return FailureDiagnosis::projectMissing();
  case Access::denied: {
    FailureDiagnosis::Folder kind =
        folderOf ? folderOf(path) : FailureDiagnosis::Folder(FailureFolder::other);
    co_return FailureDiagnosis::folderAccessDenied(kind);
  }
  case Access::unreadable:
    co_return FailureDiagnosis{FailureKind::folderAccessDenied, std::nullopt, std::nullopt};
  }
  co_return std::nullopt;
}

} // namespace kestro
