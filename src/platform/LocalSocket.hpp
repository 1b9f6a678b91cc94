#pragma once

// Small Unix-domain sockets for one-line exchanges between programs of the same user
// (the tray's single-instance socket), plus waiting on another process's end through a pidfd.
// Everything closes on exec.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.hpp"

namespace kestro::System {

// Binds a listening socket at `path`, replacing a stale entry there, with mode 0600. Throws
// Failure ("socket", "bind", "chmod" or "listen"). The descriptor does not block on accept.
FileDescriptor listenLocalSocket(const std::filesystem::path &path);

// Connects to the socket at `path` without waiting in the kernel: a listener whose queue of
// connections not yet accepted is full (it stopped accepting, or its process is stopped) is
// tried again until `patience` has passed, and then gives EAGAIN. Invalid on failure, with the
// errno in `error` (ENOENT or ECONNREFUSED when nobody listens). The connected socket blocks.
FileDescriptor connectLocalSocket(const std::filesystem::path &path, int &error,
                                  std::chrono::milliseconds patience = {});

// The next waiting connection of a listening socket; invalid when none waits.
FileDescriptor acceptLocalConnection(int listener);

// The process at the other end of a connected socket, as the kernel recorded it.
struct PeerCredentials {
  int processId = 0;
  std::uint32_t userId = 0;
};
std::optional<PeerCredentials> peerCredentials(int socketDescriptor);

// Reads up to a line feed (not included), at most `limit` bytes, waiting at most `timeoutMs`
// milliseconds in all; absent on time-out, error or an end before the line feed.
std::optional<std::string> readLine(int fd, std::size_t limit, int timeoutMs);

// Writes all of `text`; false on failure.
bool writeAll(int fd, std::string_view text);

// A pidfd of a process; invalid when it is gone or cannot be opened.
FileDescriptor openProcessHandle(int processId);
// Waits up to `timeoutMs` for the process of the pidfd to end; true when it has.
bool waitForProcessEnd(int pidfd, int timeoutMs);
// Kills the process of the pidfd (SIGKILL; no mix-up with a reused pid); false when it failed.
bool killProcessHandle(int pidfd);

} // namespace kestro::System
