/*
 * Answers questions about the surroundings of the process and provides small descriptor helpers.
 * The graphical session check goes beyond reading variables: it connects to the Wayland or X
 * server they name, since a variable can outlive its server. One server that answers is enough,
 * and otherwise the caller gets a text naming what was tried. The helpers create descriptors that
 * are closed on exec, and write out a buffer whether or not the descriptor blocks.
 */
#include "platform/Console.hpp"

#include <climits>
#include <vector>

#include <cerrno>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::System {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

namespace {

// Whether a stream socket at `path` (a leading NUL: in the abstract namespace) takes a connection.
bool unixSocketAnswers(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size limit leaves space for the closing NUL, which the zeroed structure already supplies.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A file system path counts its closing NUL, an abstract name must not, because there every
  // counted byte belongs to the name. For "/tmp/.X11-unix/X0" (17 characters) both forms come to
  // 20: 2 + 17 + 1, and 2 + 18 with the leading NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path.front() == '\0' ? 0 : 1));
  return socket &&
         ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

bool tcpAnswers(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup can happen here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool answers = false;
  for (addrinfo *at = found; at != nullptr && !answers; at = at->ai_next) {
    FileDescriptor socket(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, 0));
    answers = socket && ::connect(socket.get(), at->ai_addr, at->ai_addrlen) == 0;
  }
  ::freeaddrinfo(found);
  return answers;
}

// An X display "[host]:number[.screen]" whose server takes a connection.
bool xDisplayAnswers(const std::string &display) {
  // The last colon is the one that counts, so the IPv6 form "[::1]:0" splits into "[::1]" and "0".
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  const std::string digits = rest.substr(0, rest.find('.'));
  // At most five digits also keeps std::stoi within the range of int.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int number = std::stoi(digits);
  // Without a host the server is local: its abstract socket is tried first, then the one in the
  // file system.
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + digits;
    return unixSocketAnswers(std::string(1, '\0') + path) || unixSocketAnswers(path);
  }
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") {
    host = "127.0.0.1";
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *numeric = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &numeric) != 0) {
    return true; // a host name is not looked up here, which could wait on the network
  }
  ::freeaddrinfo(numeric);
  return tcpAnswers(host, 6000 + number);
}

std::string valueOf(const Environment &environment, const char *name) {
  const auto found = environment.find(name);
  return found != environment.end() ? found->second : std::string();
}

} // namespace

// Absent means that a graphical session can be used; otherwise the result is the message to show.
// Wayland is tried before X, and a Wayland failure still leaves X its chance.
std::optional<std::string> missingGraphicalSession(const Environment &environment) {
  const std::string platform = valueOf(environment, "QT_QPA_PLATFORM");
  // These Qt platforms draw without a display server. Matching the start also accepts a value with
  // options after the name.
  if (platform.starts_with("offscreen") || platform.starts_with("minimal")) {
    return std::nullopt;
  }
  const std::string wayland = valueOf(environment, "WAYLAND_DISPLAY");
  const std::string display = valueOf(environment, "DISPLAY");
  if (wayland.empty() && display.empty()) {
    return std::string(PlatformTexts::noGraphicalSession);
  }
  if (!wayland.empty()) {
    const std::string runtime = valueOf(environment, "XDG_RUNTIME_DIR");
    // A bare name such as "wayland-0" lies in the runtime folder, giving for instance
    // "/run/user/1000/wayland-0". Without that folder there is nothing to connect to and only
    // DISPLAY is left.
    const std::string socket = wayland.starts_with('/') ? wayland
                               : runtime.empty()        ? std::string()
                                                        : runtime + "/" + wayland;
    if (!socket.empty() && unixSocketAnswers(socket)) {
      return std::nullopt;
    }
  }
  if (!display.empty() && xDisplayAnswers(display)) {
    return std::nullopt;
  }
  std::string named;
  if (!wayland.empty()) {
    named = "WAYLAND_DISPLAY=" + wayland;
  }
  if (!display.empty()) {
    named += (named.empty() ? "" : "、") + std::string("DISPLAY=") + display;
  }
  return std::string(PlatformTexts::graphicalSessionGone) + "（" + named + " 连不上）";
}

bool hasGraphicalSession(const Environment &environment) {
  return !missingGraphicalSession(environment);
}

std::optional<std::string> runningProgramPath() {
  std::vector<char> buffer(PATH_MAX);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
      return std::nullopt;
    }
    // readlink cuts a long path without saying so and adds no NUL. A completely filled buffer may
    // therefore hold a cut path, and is doubled for another try.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

FileDescriptor duplicateDescriptor(int fd) {
  // The lowest number allowed is 3, so the copy never takes the place of a standard stream that
  // happens to be closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    throw Failure("fcntl", errno);
  }
  return FileDescriptor(copy);
}

// The read end comes first, the write end second. Setting close-on-exec in the same call leaves no
// moment in which another thread's fork and exec could inherit them.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw Failure("pipe", errno);
  }
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Returns once all bytes are written or an error other than EINTR or a full non-blocking
// descriptor occurs; the rest is then dropped. It can wait without limit for a reader, as the poll
// has no timeout.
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
