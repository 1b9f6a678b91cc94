#pragma once

// A per-user local stream channel over a Unix-domain socket file: the server binds the file in
// an owner-only folder, admits only processes of this user (SO_PEERCRED) and hands each
// admitted connection to its owner. A stale socket file left by a crashed server is replaced;
// anything else at the path is left alone.
//
// The server lives on `executor` (the main context, one thread): call start and stop there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "util/Error.hpp"

namespace kestro {

class UnixSocketConnection;

// A failed step of a Unix-domain socket: the call and the errno it gives. The user text is
// `userText` when given, else the code's own (`userTextForErrorCode`).
class UnixSocketError : public Error {
public:
  UnixSocketError(std::string call, int code, const std::string &explanation = {},
                  std::string userText = {});
  const std::string &call() const { return call_; }
  int code() const { return code_; }

private:
  std::string call_;
  int code_;
};

class UnixSocketServer {
public:
  using ConnectionHandler = std::function<void(std::shared_ptr<UnixSocketConnection>)>;

  static constexpr Duration acceptBackoff = std::chrono::seconds(1);
  static constexpr int backlog = 16;

  UnixSocketServer(Executor executor, std::filesystem::path path, ConnectionHandler onConnection,
                   std::shared_ptr<Clock> clock);
  // Stops a running server.
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer &) = delete;
  UnixSocketServer &operator=(const UnixSocketServer &) = delete;

  // Prepares the folder, clears a stale socket file, binds and listens. Nothing when running.
  // Throws UnixSocketError:
  //   EACCES        the folder is a link, cannot be made owner-only, or a stale socket file
  //                 cannot be removed or belongs to another user
  //   ENOTDIR       something that is not a folder stands where the folder should be
  //   EEXIST        something that is not a socket stands at the path (left alone)
  //   EADDRINUSE    another server answers on the path (call "bind"; left alone)
  //   ENAMETOOLONG  the path is longer than the system's socket path limit
  //   and the errno of "socket", "bind" or "listen".
  void start();
  // Stops listening and deletes the socket file it made. Nothing when not running.
  void stop();
  bool isRunning() const;
  const std::filesystem::path &path() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro
