#include "platform/Console.hpp"

#include <climits>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro::System {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool hasGraphicalSession(const Environment &environment) {
  const auto set = [&](const char *name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
    return true;
  }
  const auto platform = environment.find("QT_QPA_PLATFORM");
  return platform != environment.end() &&
         (platform->second.starts_with("offscreen") || platform->second.starts_with("minimal"));
}

std::optional<std::string> runningProgramPath() {
  std::vector<char> buffer(PATH_MAX);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

FileDescriptor duplicateDescriptor(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    throw Failure("fcntl", errno);
  }
  return FileDescriptor(copy);
}

std::pair<FileDescriptor, FileDescriptor> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw Failure("pipe", errno);
  }
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void writeWholeIgnoringErrors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wanted{fd, POLLOUT, 0};
      if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      continue;
    }
    return;
  }
}

} // namespace kestro::System
