#pragma once

// The daemon's end of the admin socket: a per-user Unix socket, 0600 in the owner-only runtime
// folder, that admits only processes of this user (SO_PEERCRED). Each connection carries one
// request line and gets one reply line, then the server closes it.
//
// Accepting, reading and the time limits run on a thread of the server's own, so that a client
// gets an answer (the time-out reply at worst) even while the daemon's main loop is busy. The
// handler runs on `handlerExecutor` (the daemon's main context), one call per request; a
// handler that throws is answered with the failure's user text.

#include <filesystem>
#include <functional>
#include <memory>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"

namespace kestro {

class AdminServer {
public:
  using Handler = std::function<Awaitable<AdminResponse>(AdminRequest)>;

  static constexpr Duration defaultHandlerTimeout = std::chrono::seconds(90);
  // How long a client may take to send its request line; an idle client is then dropped.
  static constexpr Duration defaultRequestTimeout = std::chrono::seconds(10);

  struct Options {
    Duration handlerTimeout = defaultHandlerTimeout;
    Duration requestTimeout = defaultRequestTimeout;
    // The time limits' clock; required.
    std::shared_ptr<Clock> clock;
  };

  AdminServer(std::filesystem::path path, Executor handlerExecutor, Handler handler,
              Options options);
  // Stops accepting, ends the connections still being served and joins the server's thread.
  ~AdminServer();
  AdminServer(const AdminServer &) = delete;
  AdminServer &operator=(const AdminServer &) = delete;

  // Makes the runtime folder owner-only, binds the socket and starts accepting. Throws
  // UnixSocketError; EADDRINUSE when another server (a second daemon) answers on the path.
  // Nothing when running; a stopped server does not start again.
  void start();
  // Stops accepting and removes the socket file; connections already accepted are still
  // answered. Returns within about 2 s; later calls do nothing.
  void stop();
  bool isRunning() const;
  const std::filesystem::path &path() const;

  struct Core;

private:
  std::unique_ptr<Core> core_;
};

} // namespace kestro
