/*
 * Local stream sockets for talking between processes of one machine, and handles for waiting on or
 * killing a process. One side listens and accepts, the other connects with a time limit; both then
 * exchange text with the line reader and the full writer. Peer credentials supply a process id,
 * from which a handle can be opened. Time limits are fixed as deadlines on the steady clock, so
 * interruptions and clock changes do not stretch them.
 */
#include "platform/LocalSocket.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro::System {

namespace {

bool fillAddress(const std::filesystem::path &path, sockaddr_un &address) {
  const std::string text = path.string();
  // The terminating NUL must fit too: with Linux's 108-byte field the longest path has 107 bytes.
  if (text.size() >= sizeof(address.sun_path)) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

} // namespace

FileDescriptor listenLocalSocket(const std::filesystem::path &path) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    throw Failure("bind", ENAMETOOLONG);
  }
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    throw Failure("socket", errno);
  }
  // A socket left by a tray that died is in the way; the caller holds the instance lock, so no
  // live tray listens there.
  ::unlink(address.sun_path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
    throw Failure("bind", errno);
  }
  // Done before listen: until then connections are refused, so nobody connects under the wider
  // permissions bind may have left.
  if (::chmod(address.sun_path, 0600) != 0) {
    throw Failure("chmod", errno);
  }
  if (::listen(socket.get(), 8) != 0) {
    throw Failure("listen", errno);
  }
  return socket;
}

// On failure the result is empty and the reason is in error; on success error is 0. At least one
// attempt is made, even with no patience.
FileDescriptor connectLocalSocket(const std::filesystem::path &path, int &error,
                                  std::chrono::milliseconds patience) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    error = ENAMETOOLONG;
    return {};
  }
  // A blocking connect to a full queue waits until the listener accepts, which a stopped one
  // never does; without blocking the kernel refuses the attempt (EAGAIN) and it is made again.
  constexpr auto retry = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
      error = errno;
      return {};
    }
    int code = 0;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) !=
        0) {
      code = errno;
    }
    if (code == 0) {
      // Non-blocking mode was for the connect alone; the caller gets a blocking socket.
      const int flags = ::fcntl(socket.get(), F_GETFL);
      if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        return {};
      }
      error = 0;
      return socket;
    }
    const auto now = std::chrono::steady_clock::now();
    // Only a full queue is worth waiting for. Other errors, such as ECONNREFUSED, end the attempt
    // at once.
    if (code != EAGAIN || now >= deadline) {
      error = code;
      return {};
    }
    // With 20 ms left it sleeps 20 ms, not 50, and then tries a last time.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(retry, deadline - now));
  }
}

// On Linux the accepted socket does not inherit the listener's non-blocking mode, so it blocks.
FileDescriptor acceptLocalConnection(int listener) {
  return FileDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// The kernel recorded these when the connection was made. A process id of 0 means the peer is not
// visible from this process's PID namespace, so it counts as unknown.
std::optional<PeerCredentials> peerCredentials(int socketDescriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid == 0) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, static_cast<std::uint32_t>(credentials.uid)};
}

// Reads one byte at a time so that nothing after the newline is taken from the descriptor. The
// timeout covers the whole line, not each byte. With a limit of 4, "abcd" and its newline are
// accepted, but a fifth byte gives nothing.
std::optional<std::string> readLine(int fd, std::size_t limit, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (line.size() <= limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    // The end of the stream before a newline discards the partial line.
    if (got <= 0) {
      return std::nullopt;
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

// Needs a socket, since it uses send. MSG_NOSIGNAL turns a closed peer into a false result instead
// of a SIGPIPE that could end the process.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The handle stays with this process even if its number is reused later. An empty result means it
// could not be opened.
FileDescriptor openProcessHandle(int processId) {
  if (processId <= 0) {
    return {};
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  }
  return FileDescriptor(pidfd);
}

bool waitForProcessEnd(int pidfd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd waiting{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends. The lower bound of 0 matters: a negative
    // timeout would make poll wait forever, while 0 still checks once.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// Sends the signal without waiting for the process to end; waitForProcessEnd does that.
bool killProcessHandle(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
}

} // namespace kestro::System
