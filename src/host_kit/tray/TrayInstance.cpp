/*
 * Keeps the tray to one instance by a lock file and passes one-word commands to it over a local
 * socket. The tray calls acquire() once, holds the result while it runs, and takes commands with
 * takeCommand(), or with acceptPeer() and readCommand() apart. Other programs go through forward()
 * or connectToRunning(). Both ends compare the peer's user id with their own before a command is
 * sent or read.
 */
#include "host_kit/tray/TrayInstance.hpp"

#include <cerrno>
#include <cstring>

#include "platform/DaemonSupport.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Error.hpp"

namespace kestro {

std::string_view TrayInstance::toWire(Command command) {
  switch (command) {
  case Command::settings:
    return "settings";
  case Command::home:
    return "home";
  case Command::quit:
    break;
  }
  return "quit";
}

std::optional<TrayInstance::Command> TrayInstance::commandFromWire(std::string_view text) {
  // Compares with toWire() itself, so each spelling stands in one place. The match is exact:
  // "quit" gives a command, "Quit" or "quit " gives nothing.
  for (const Command command : {Command::settings, Command::home, Command::quit}) {
    if (text == toWire(command)) {
      return command;
    }
  }
  return std::nullopt;
}

std::unique_ptr<TrayInstance> TrayInstance::acquire(const HostPaths &paths) {
  HostPaths::makePrivateDirectory(paths.runtimeDirectory);
  int error = 0;
  FileDescriptor lock = System::openLockFile(lockFile(paths), true, error);
  if (!lock) {
    throw System::Failure("open", error);
  }
  // The lock comes before the socket: a second start returns here and leaves the socket of the
  // running tray untouched.
  if (!System::tryLockExclusive(lock.get())) {
    return nullptr;
  }
  const std::filesystem::path socket = socketFile(paths);
  if (socket.parent_path() != paths.runtimeDirectory) {
    HostPaths::makeSocketDirectory(socket.parent_path());
  }
  FileDescriptor listener = System::listenLocalSocket(socket);
  // The instance owns both descriptors, so the lock is held as long as the tray listens.
  return std::unique_ptr<TrayInstance>(new TrayInstance(std::move(lock), std::move(listener)));
}

std::optional<TrayInstance::Connection>
TrayInstance::connectToRunning(const HostPaths &paths, std::chrono::milliseconds patience) {
  for (const auto &path : socketCandidates(paths)) {
    int error = 0;
    FileDescriptor socket = System::connectLocalSocket(path, error, patience);
    if (!socket) {
      // These two errors move on to the next candidate path; any other one ends the search with an
      // exception.
      if (error == ENOENT || error == ECONNREFUSED) {
        continue; // no tray there, or one that died
      }
      throw Error("the tray does not take the connection at " + path.string() + ": " +
                      std::strerror(error),
                  "连不上正在运行的托盘（" + path.string() + "）：" + System::errorMessage(error));
    }
    // The listening process, as the kernel knows it: only a tray of this user counts.
    const auto peer = System::peerCredentials(socket.get());
    // A listener of another user ends the search too: later candidates are not tried.
    if (!peer || peer->userId != System::currentUserId()) {
      return std::nullopt;
    }
    return Connection{std::move(socket), *peer};
  }
  return std::nullopt;
}

bool TrayInstance::forward(const HostPaths &paths, Command command,
                           std::chrono::milliseconds patience) {
  const auto tray = connectToRunning(paths, patience);
  return tray && System::writeAll(tray->socket.get(), std::string(toWire(command)) + "\n");
}

FileDescriptor TrayInstance::acceptPeer() {
  FileDescriptor peer = System::acceptLocalConnection(listener_.get());
  if (!peer) {
    return peer;
  }
  const auto credentials = System::peerCredentials(peer.get());
  if (!credentials || credentials->userId != System::currentUserId()) {
    return FileDescriptor();
  }
  return peer;
}

std::optional<TrayInstance::Command> TrayInstance::readCommand(const FileDescriptor &peer) {
  const auto line = System::readLine(peer.get(), 64, 1000);
  return line ? commandFromWire(*line) : std::nullopt;
}

std::optional<TrayInstance::Command> TrayInstance::takeCommand() {
  const FileDescriptor peer = acceptPeer();
  return peer ? readCommand(peer) : std::nullopt;
}

} // namespace kestro
