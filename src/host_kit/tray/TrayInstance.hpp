#pragma once

// One tray per user. The running tray holds an exclusive `flock` on "<support>/run/tray.lock"
// and listens on "tray.sock" beside it (0600 in the owner-only folder). Another program of the
// same user sends it one line: "settings" or "home" (a second start's option) or "quit" (the
// installer and the updater closing it). The tray answers nothing; a peer of another user is
// ignored.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host_kit/paths/HostPaths.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/LocalSocket.hpp"

namespace kestro {

class TrayInstance {
public:
  enum class Command { settings, home, quit };

  static std::string_view toWire(Command command);
  static std::optional<Command> commandFromWire(std::string_view text);

  static std::filesystem::path lockFile(const HostPaths &paths) {
    return paths.runtimeDirectory / "tray.lock";
  }
  // Where the tray listens, and where another program looks for it, in order.
  static std::filesystem::path socketFile(const HostPaths &paths) {
    return socketCandidates(paths).front();
  }
  static std::vector<std::filesystem::path> socketCandidates(const HostPaths &paths) {
    return paths.socketPaths("tray.sock");
  }

  // How long another program waits for the running tray to take its connection.
  static constexpr std::chrono::milliseconds connectPatience{2000};

  struct Connection {
    FileDescriptor socket;
    System::PeerCredentials peer;
  };
  // A connection to the running tray of this user; nothing when no tray listens (no socket, one
  // nobody listens on, or one of another user). Throws Error naming the socket when the tray
  // does not take the connection within `patience` (it stopped accepting: a stopped process, a
  // full queue) or the connect fails otherwise.
  static std::optional<Connection> connectToRunning(const HostPaths &paths,
                                                    std::chrono::milliseconds patience);

  // Takes the tray lock and starts listening; nothing when another tray holds the lock. Throws
  // when the folder, the lock file or the socket cannot be made.
  static std::unique_ptr<TrayInstance> acquire(const HostPaths &paths);

  // Hands `command` to the running tray; false when no tray listens. Throws as
  // `connectToRunning`.
  static bool forward(const HostPaths &paths, Command command,
                      std::chrono::milliseconds patience = connectPatience);

  // The listening socket, readable when a peer connects.
  int listener() const { return listener_.get(); }

  // The next waiting peer of this user, without waiting; an empty descriptor when none waits or
  // the peer belongs to another user.
  FileDescriptor acceptPeer();

  // Blocking: the command of an accepted peer (waits at most 1 s for its line); nothing when its
  // line is not a command. Off the UI thread: a peer that says nothing holds the caller.
  static std::optional<Command> readCommand(const FileDescriptor &peer);

  // Both of the above: the command of the next waiting peer of this user.
  std::optional<Command> takeCommand();

private:
  TrayInstance(FileDescriptor lock, FileDescriptor listener)
      : lock_(std::move(lock)), listener_(std::move(listener)) {}

  FileDescriptor lock_;
  FileDescriptor listener_;
};

} // namespace kestro
