#pragma once

// The client end of the admin socket: one request to the running daemon of this user and its
// reply. A socket that is missing or refuses the connection means no daemon runs; a socket
// served by another user's process is never written to.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "util/Error.hpp"

namespace kestro {

// `userMessage()` is the text the command line shows.
class AdminClientFailure : public Error {
public:
  enum class Kind {
    io,                 // the carried text
    daemonNotRunning,   // "kestro 后台没有在运行（先运行 kestro up）"
    unsupportedRequest, // "后台版本太旧，运行 kestro up 换成新版本后再试"
  };

  static AdminClientFailure io(std::string text);
  static AdminClientFailure daemonNotRunning();
  static AdminClientFailure unsupportedRequest();

  Kind kind() const { return kind_; }
  bool operator==(const AdminClientFailure &other) const {
    return kind_ == other.kind_ && userMessage() == other.userMessage();
  }

private:
  AdminClientFailure(Kind kind, std::string english, std::string text);
  Kind kind_;
};

namespace AdminClient {

// Sends one request on one socket and returns the reply; throws AdminClientFailure. `timeout`
// bounds the wait for the reply line once the request is written. Connecting never blocks the
// calling loop: a server whose queue is full (it stopped accepting) is tried again for at most
// the smaller of `timeout` and 5 s, then the attempt fails with `io`.
Awaitable<AdminResponse> send(AdminRequest request, std::filesystem::path socketPath,
                              Duration timeout, std::shared_ptr<Clock> clock);

// Tries the sockets in order: a socket without a daemon moves on to the next, any other
// failure ends the attempt. No socket with a daemon: `daemonNotRunning`.
Awaitable<AdminResponse> send(AdminRequest request, std::vector<std::filesystem::path> socketPaths,
                              Duration timeout, std::shared_ptr<Clock> clock);

// The same for a request that must succeed: a reply the daemon does not know the request for
// throws `unsupportedRequest`, and a reply that is not ok throws `io` with its error.
Awaitable<AdminResponse> sendExpectingSuccess(AdminRequest request,
                                              std::vector<std::filesystem::path> socketPaths,
                                              Duration timeout, std::shared_ptr<Clock> clock);

// The same from a thread that has no event loop of its own (the tray's workers): blocks until
// the reply or the failure.
AdminResponse sendBlocking(const AdminRequest &request,
                           const std::vector<std::filesystem::path> &socketPaths, Duration timeout,
                           std::shared_ptr<Clock> clock);

} // namespace AdminClient
} // namespace kestro
