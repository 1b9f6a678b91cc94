#pragma once

// At most one daemon runs per user. The proof is an exclusive `flock` on "daemon.lock" in the
// host's folder, held by the running daemon for its whole life; the file also carries the holder's
// process id as text ("<pid>\n") so that others can name it and wait for it. The lock is advisory,
// so reading the text is never blocked. The system drops the lock when the holder ends, so a
// killed daemon leaves a stale pid text but no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "platform/FileDescriptor.hpp"
#include "util/Error.hpp"

namespace kestro {

class InstanceLock {
public:
  // The lock could not be taken; `userMessage()` is the description the daemon prints.
  class Failure : public Error {
  public:
    enum class Kind { alreadyRunning, io };
    // "kestro 后台已经在运行", plus "（PID <pid>）" when the holder's pid is known.
    static Failure alreadyRunning(std::optional<std::int32_t> pid);
    static Failure io(std::string message);
    Kind kind() const { return kind_; }
    std::optional<std::int32_t> pid() const { return pid_; }

  private:
    Failure(Kind kind, std::string text, std::optional<std::int32_t> pid);
    Kind kind_;
    std::optional<std::int32_t> pid_;
  };

  struct State {
    bool held = false;
    std::optional<std::int32_t> pid; // the holder's, when its text reads as a number
    bool operator==(const State &) const = default;
  };

  static constexpr Duration retryInterval = std::chrono::milliseconds(50);

  // Creates the lock file's folder (owner-only) and takes the lock, retrying every 0.05 s for up
  // to `patience`, then writes this process's pid into the file. Throws Failure (held
  // elsewhere, or the file cannot be opened, which includes a link in its place); a folder that
  // cannot be prepared throws its own error.
  InstanceLock(const std::filesystem::path &file, Duration patience);
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

  // Unlocks and closes; nothing when already released.
  void release();
  bool isHeld() const { return descriptor_.valid(); }

  // Whether a process holds the lock now, and its pid, without disturbing it. Never fails: a
  // file that cannot be opened is free.
  static State probe(const std::filesystem::path &file);

  // The decimal pid at the start of the text (white space around it allowed, an optional sign);
  // nothing for anything else.
  static std::optional<std::int32_t> parsePID(std::string_view text);

private:
  FileDescriptor descriptor_;
};

} // namespace kestro
