#pragma once

// The local socket on which ACP agents that the user runs on the computer connect to the host
// and offer their sessions (a reverse link). Each connection is one JSON-RPC peer on which the
// host stays the ACP client. The server enforces the link's opening rules: the agent's first
// request is "_kestro/hello", accepted within `helloTimeout`; notifications sent before the
// acceptance are held (at most 100, and 1 MiB) and handled after it, in order; a refused or
// malformed hello closes the connection once its answer is written. Judging the hello, and
// everything the link says afterwards, is the hub's.
//
// What a local program can make the host hold is bounded: at most `maxConnections` links; before
// its hello a link's lines are cut at 1 MiB; the unfinished lines of all links together take
// `lineBudgetBytes`, beyond which each link may still fill 1 MiB; reading waits while
// `readAheadBytes` of a link are not handled yet; a link that lets `maxUnsentBytes` of answers
// pile up unread is closed; and the link's requests waiting for their answers (a permission
// request waits for the phone) are at most `maxWaitingRequests` a link and take together
// `requestBudgetBytes` of all links, beyond which each link may still hold 1 MiB: one past
// that is answered with a JSON-RPC error at once.
//
// Lives on the main context; start and stop there. The socket folder is owner-only and only
// processes of this user are served (the kit's UnixSocketServer).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connector_kit/store/UUID.hpp"

namespace kestro::acp {

class AcpHub;

class AcpReverseServer : public std::enable_shared_from_this<AcpReverseServer> {
public:
  // The only version of the "_kestro/" extension this host speaks.
  static constexpr std::int64_t extensionVersion = 1;
  static constexpr Duration defaultHelloTimeout = std::chrono::seconds(10);
  // The most notifications held per connection before its hello is accepted.
  static constexpr std::size_t maxHeldNotifications = 100;
  static constexpr std::size_t maxConnections = 32;
  static constexpr std::size_t lineBudgetBytes = 32 * 1024 * 1024;
  static constexpr std::size_t readAheadBytes = 256 * 1024;
  static constexpr std::size_t maxUnsentBytes = 4 * 1024 * 1024;
  static constexpr std::size_t maxWaitingRequests = 64;
  static constexpr std::size_t requestBudgetBytes = 16 * 1024 * 1024;
  static constexpr std::size_t ownRequestBytes = 1024 * 1024;

  // ~/.kestro/run/acp.sock
  static std::string defaultSocketPath();

  static std::shared_ptr<AcpReverseServer> make(Executor executor, std::string path,
                                                std::shared_ptr<AcpHub> hub, Duration helloTimeout,
                                                std::shared_ptr<Clock> clock);
  AcpReverseServer(Executor executor, std::string path, std::shared_ptr<AcpHub> hub,
                   Duration helloTimeout, std::shared_ptr<Clock> clock);
  ~AcpReverseServer();
  AcpReverseServer(const AcpReverseServer &) = delete;
  AcpReverseServer &operator=(const AcpReverseServer &) = delete;

  // Creates the owner-only folder, clears a stale socket file and listens. Throws
  // UnixSocketError (EADDRINUSE when another server answers on the path).
  void start();
  // Stops listening, deletes the socket file and closes every connection; each connection's
  // end then reaches the hub. Harmless when not running; `start` may follow.
  void stop();
  const std::string &path() const { return path_; }
  std::size_t openConnections() const { return open_.size(); }
  // Bytes of unfinished lines the connections hold together.
  std::size_t heldLineBytes() const { return lineBytes_; }
  // What the connections' requests waiting for their answers hold together.
  std::size_t waitingRequestBytes() const { return requestBudget_->usedBytes; }

private:
  struct Connection;
  void admit(std::shared_ptr<UnixSocketConnection> connection);
  static Awaitable<void> serve(std::weak_ptr<AcpReverseServer> weak,
                               std::shared_ptr<Connection> connection);
  // The longest unfinished line the connection may keep now.
  std::size_t lineLimit(const Connection &connection, bool accepted) const;
  void holdLineBytes(Connection &connection, std::size_t bytes);

  Executor executor_;
  std::string path_;
  std::shared_ptr<AcpHub> hub_;
  Duration helloTimeout_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<UnixSocketServer> server_;
  std::map<UUID, std::shared_ptr<Connection>> open_;
  bool stopped_ = false;
  bool overCapacityLogged_ = false;
  // The unfinished lines of all connections.
  std::size_t lineBytes_ = 0;
  std::shared_ptr<JSONRPCPeer::SharedRequestBudget> requestBudget_ =
      std::make_shared<JSONRPCPeer::SharedRequestBudget>(requestBudgetBytes);
  TaskScope tasks_;
};

} // namespace kestro::acp
