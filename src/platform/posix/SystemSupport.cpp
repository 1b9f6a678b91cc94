#include "platform/SystemSupport.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "platform/DaemonSupport.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/posix/ProcessTable.hpp"
#include "util/Hex.hpp"

namespace kestro::System {

namespace {

std::string trimmedASCII(std::string text) {
  const char *blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A random version-4 UUID in its usual 36-character form.
std::string randomUUID() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Failure("getrandom", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return uuidText(bytes);
}

void writeAll(int fd, std::string_view bytes) {
  // Pieces of at most 1 GiB, each starting where the previous write ended.
  constexpr std::size_t maxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), maxPiece));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw Failure("write", written < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

Failure::Failure(std::string call, int code)
    : Error(call + "：" + errorMessage(code), userTextForErrorCode(code)), call_(std::move(call)),
      code_(code) {}

std::string errorMessage(int code) {
  const char *text = code == 0 ? nullptr : ::strerrordesc_np(code);
  std::string trimmed = text != nullptr ? trimmedASCII(text) : std::string();
  if (trimmed.empty()) {
    return std::string(PlatformTexts::unknownErrorPrefix) + std::to_string(code);
  }
  return trimmed + "（" + std::to_string(code) + "）";
}

std::optional<std::string> computerName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return std::nullopt;
  }
  std::string name(buffer);
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> prettyHostName() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) {
      continue;
    }
    std::string value = trimmedASCII(line.substr(16));
    // The file is shell-like: the value may be quoted, with backslash escapes inside.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) {
          ++i;
        }
        unquoted += value[i];
      }
      value = unquoted;
    }
    if (!value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

std::string nodeName() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return {};
  }
  return names.nodename;
}

std::uint32_t currentUserId() {
  static const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  return uid;
}

std::optional<std::uint32_t> userId(int processId) {
  if (processId <= 0) {
    return std::nullopt;
  }
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(processId)).c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(info.st_uid);
}

std::string homeDirectory() {
  // A relative HOME would name a different folder in every working directory, so that programs
  // started from different places would disagree on where the user's files are.
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::optional<std::string> userLoginShell() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return std::string(found->pw_shell);
  }
  return std::nullopt;
}

std::filesystem::path defaultSupportDirectory(const Environment &environment,
                                              const std::string &home) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules ask.
  if (auto data = environment.find("XDG_DATA_HOME");
      data != environment.end() && !data->second.empty() && data->second.front() == '/') {
    return std::filesystem::path(data->second) / "Kestro";
  }
  return std::filesystem::path(home) / ".local" / "share" / "Kestro";
}

std::filesystem::path defaultSupportDirectory() {
  return defaultSupportDirectory(currentEnvironment(), homeDirectory());
}

void restrictToCurrentUser(const std::filesystem::path &path, bool directory) {
  if (::chmod(path.c_str(), directory ? 0700 : 0600) != 0) {
    throw Failure("chmod", errno);
  }
}

void makePrivateDirectory(const std::filesystem::path &folder) {
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int code = errno;
    struct stat info {};
    if (code != EEXIST || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      throw Failure("mkdir", code == EEXIST ? ENOTDIR : code);
    }
  }
  restrictToCurrentUser(folder, true);
}

void writePrivateFile(std::string_view bytes, const std::filesystem::path &destination) {
  writeFileAtomically(bytes, destination,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

namespace {

struct SimulatedWriteFailure {
  std::mutex lock;
  std::optional<std::pair<std::filesystem::path, int>> failure;
};

SimulatedWriteFailure &simulatedWriteFailure() {
  static SimulatedWriteFailure state;
  return state;
}

} // namespace

int simulatedWriteError(const std::filesystem::path &folder) {
  auto &state = simulatedWriteFailure();
  std::lock_guard guard(state.lock);
  if (!state.failure) {
    return 0;
  }
  const auto &[root, code] = *state.failure;
  const auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." ? code : 0;
}

void simulateWriteFailure(const std::filesystem::path &folder, int code) {
  auto &state = simulatedWriteFailure();
  std::lock_guard guard(state.lock);
  state.failure = std::make_pair(folder, code);
}

void endSimulatedWriteFailure() {
  auto &state = simulatedWriteFailure();
  std::lock_guard guard(state.lock);
  state.failure.reset();
}

bool removeFile(const std::filesystem::path &path) {
  if (const int simulated = simulatedWriteError(path.parent_path())) {
    throw Failure("unlink", simulated);
  }
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  throw Failure("unlink", errno);
}

void flushToDisk(const std::filesystem::path &path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    throw Failure("open", errno);
  }
  if (const int simulated = simulatedWriteError(path.parent_path())) {
    throw Failure("fsync", simulated);
  }
  if (::fsync(fd.get()) != 0) {
    throw Failure("fsync", errno);
  }
}

namespace {

void writeAtomically(std::string_view bytes, const std::filesystem::path &destination,
                     std::filesystem::perms mode, bool durable) {
  std::filesystem::path folder = destination.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder);
  }
  // The temporary file is locked for as long as it is written (a start-up sweep skips a locked
  // one, see removeAtomicWriteLeftovers). A sweep may take it in the moment between its creation
  // and the lock; it is then gone (no links left) and another name is taken.
  std::filesystem::path temporary;
  FileDescriptor fd;
  for (int attempt = 0;; ++attempt) {
    temporary = folder / ("." + destination.filename().string() + "-" + randomUUID() + ".tmp");
    fd = FileDescriptor(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      throw Failure("open", errno);
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int code = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        throw Failure("flock", code);
      }
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_nlink > 0) {
      break;
    }
    if (attempt >= 8) {
      throw Failure("open", ENOENT);
    }
  }
  auto discard = [&](const char *call, int code) {
    fd.reset();
    ::unlink(temporary.c_str());
    throw Failure(call, code);
  };
  // The umask may have taken bits away; the file gets exactly the mode asked for.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & std::filesystem::perms::mask)) != 0) {
    discard("fchmod", errno);
  }
  if (const int simulated = simulatedWriteError(folder)) {
    discard("write", simulated);
  }
  try {
    writeAll(fd.get(), bytes);
  } catch (const Failure &failure) {
    discard("write", failure.code());
  }
  if (durable && ::fsync(fd.get()) != 0) {
    discard("fsync", errno);
  }
  // Renamed while still locked, so that no sweep takes it in between.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    throw Failure("rename", code);
  }
  fd.reset();
  if (!durable) {
    return;
  }
  // Make the rename itself durable; a folder that cannot be opened or synced is not an error.
  FileDescriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    ::fsync(dir.get());
  }
}

} // namespace

void writeFileAtomically(std::string_view bytes, const std::filesystem::path &destination,
                         std::filesystem::perms mode) {
  writeAtomically(bytes, destination, mode, true);
}

void writeRuntimeFile(std::string_view bytes, const std::filesystem::path &destination) {
  writeAtomically(bytes, destination,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false);
}

std::optional<std::string> readFile(const std::filesystem::path &file) {
  FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!descriptor) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(descriptor.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // What was read so far is not the file: a caller would take a cut file for the whole.
      const int code = errno;
      descriptor.reset();
      errno = code;
      return std::nullopt;
    }
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

namespace {

// ".<name>-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.tmp" with lower-case hex digits, as
// `writeFileAtomically` names its temporary files.
bool isAtomicWriteTemporary(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t uuidLength = 36;
  if (name.size() < 1 + 1 + 1 + uuidLength + suffix.size() || name.front() != '.' ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view uuid = name.substr(name.size() - suffix.size() - uuidLength, uuidLength);
  if (name[name.size() - suffix.size() - uuidLength - 1] != '-') {
    return false;
  }
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Removes an atomic write's temporary file unless its writer still holds it locked: another
// program of this user (the command line, the windows) may be writing beside the daemon.
bool removeUnlessBeingWritten(const std::filesystem::path &path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return false;
  }
  if (!tryLockExclusive(fd.get())) {
    return false; // being written
  }
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

} // namespace

std::size_t removeAtomicWriteLeftovers(const std::filesystem::path &folder, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) {
    return 0;
  }
  for (const auto &entry : entries) {
    std::error_code statusError;
    const auto status = entry.symlink_status(statusError);
    if (statusError) {
      continue;
    }
    if (std::filesystem::is_directory(status)) {
      if (depth > 0) {
        removed += removeAtomicWriteLeftovers(entry.path(), depth - 1);
      }
    } else if (std::filesystem::is_regular_file(status) &&
               isAtomicWriteTemporary(entry.path().filename().string()) &&
               removeUnlessBeingWritten(entry.path())) {
      ++removed;
    }
  }
  return removed;
}

void replaceFile(const std::filesystem::path &destination, const std::filesystem::path &source) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    throw Failure("rename", errno);
  }
}

std::optional<std::string> finalPath(const std::string &path) {
  if (path.empty()) {
    return std::nullopt;
  }
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::nullopt;
  }
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool isWritableDirectory(const std::string &path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::string> finalPathOfDescriptor(int fd) {
  if (fd < 0) {
    return std::nullopt;
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(1024);
  while (true) {
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool processExists(int processId) {
  if (processId <= 0) {
    return false;
  }
  if (::kill(processId, 0) != 0 && errno != EPERM) {
    return false;
  }
  // A zombie has ended; it only waits for its parent to collect its status.
  auto entry = ProcessTable::read(processId);
  return !entry || entry->state != 'Z';
}

void terminateProcessTree(int processId, int signal) {
  // 1 is init, and kill(-1) would reach every process this user may signal.
  if (processId <= 1) {
    return;
  }
  const int self = static_cast<int>(::getpid());
  std::map<int, std::vector<int>> children;
  for (const auto &entry : ProcessTable::snapshot()) {
    children[entry.parentId].push_back(entry.processId);
  }
  std::set<int> visited;
  std::function<void(int)> terminate = [&](int id) {
    // This process and what lies below it are never part of the tree being ended.
    if (id == self || !visited.insert(id).second) {
      return;
    }
    if (auto found = children.find(id); found != children.end()) {
      for (int child : found->second) {
        if (child != id) {
          terminate(child);
        }
      }
    }
    ::kill(id, signal);
  };
  terminate(processId);
  // Members of the group that left the parent links (re-parented after their parent ended).
  if (processId != static_cast<int>(::getpgrp())) {
    ::kill(-processId, signal);
  }
}

void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

} // namespace kestro::System
