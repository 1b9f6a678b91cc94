/*
 * Accepts local connections and runs one coroutine for each, from the first byte to the close. The
 * listening server hands a socket to `admit`, which records it in `open_` and spawns `serve`;
 * there the bytes pass through a queue into a JSON-RPC peer, whose requests go to the hub and
 * whose notifications pass the hello gate first. `serve` holds the server only weakly and locks it
 * briefly to use the shared line budget and `open_`. Whether the socket closes, the hello fails or
 * the server stops, the connection ends in the same cleanup at the bottom of `serve`.
 */
#include "connectors/acp/AcpReverseServer.hpp"

#include <algorithm>
#include <utility>

#include "async/AsyncQueue.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connectors/acp/AcpHub.hpp"
#include "connectors/acp/HelloGate.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

constexpr std::string_view closedReason = "反向连接已断开";

} // namespace

// The header states the limit as its own number, without including the gate; the build fails if
// the two drift apart.
static_assert(AcpReverseServer::maxHeldNotifications == HelloGate::maxHeld);

// What the server keeps for each connection. `lineBytes` is this connection's share of the
// server's `lineBytes_` and changes only through `holdLineBytes`.
struct AcpReverseServer::Connection {
  UUID link = UUID::random();
  std::shared_ptr<UnixSocketConnection> socket;
  std::size_t lineBytes = 0;
};

std::string AcpReverseServer::defaultSocketPath() {
  return System::homeDirectory() + "/.kestro/run/acp.sock";
}

std::shared_ptr<AcpReverseServer> AcpReverseServer::make(Executor executor, std::string path,
                                                         std::shared_ptr<AcpHub> hub,
                                                         Duration helloTimeout,
                                                         std::shared_ptr<Clock> clock) {
  return std::make_shared<AcpReverseServer>(std::move(executor), std::move(path), std::move(hub),
                                            helloTimeout, std::move(clock));
}

AcpReverseServer::AcpReverseServer(Executor executor, std::string path, std::shared_ptr<AcpHub> hub,
                                   Duration helloTimeout, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), path_(std::move(path)), hub_(std::move(hub)),
      helloTimeout_(helloTimeout), clock_(Clock::required(std::move(clock), "AcpReverseServer")) {}

// By now the weak references held by the `serve` coroutines no longer lock, so none of them
// touches `open_` while it is walked here.
AcpReverseServer::~AcpReverseServer() {
  if (server_) {
    server_->stop();
  }
  for (const auto &[link, connection] : open_) {
    connection->socket->close();
  }
  tasks_.cancel();
}

void AcpReverseServer::start() {
  // Cleared before listening begins, or `admit` would close the first connections after a restart.
  stopped_ = false;
  if (!server_) {
    // The server owns the listener and the listener owns this callback, so a strong reference here
    // would keep the server alive forever.
    std::weak_ptr<AcpReverseServer> weak = weak_from_this();
    server_ = std::make_unique<UnixSocketServer>(
        executor_, path_,
        [weak](std::shared_ptr<UnixSocketConnection> connection) {
          if (auto self = weak.lock()) {
            self->admit(std::move(connection));
          } else {
            connection->close();
          }
        },
        clock_);
  }
  server_->start();
}

void AcpReverseServer::stop() {
  if (server_) {
    server_->stop();
  }
  // From here on `admit` closes a socket that is still delivered late. The map is emptied before
  // the sockets are closed, so ending connections cannot alter it during the loop. The coroutines
  // are not cancelled, because each still has to tell the hub about its end.
  stopped_ = true;
  for (const auto &[link, connection] : std::exchange(open_, {})) {
    connection->socket->close();
  }
}

void AcpReverseServer::admit(std::shared_ptr<UnixSocketConnection> socket) {
  if (stopped_) {
    socket->close();
    return;
  }
  if (open_.size() >= maxConnections) {
    // Logged once per spell at the limit: with 32 open, the 33rd and 34th connections are closed
    // with a single notice, and the next admission arms it again.
    if (!overCapacityLogged_) {
      overCapacityLogged_ = true;
      logger().notice(LogMessage() << "acp reverse connections at their limit of " << maxConnections
                                   << "; closing new ones");
    }
    socket->close();
    return;
  }
  overCapacityLogged_ = false;
  auto connection = std::make_shared<Connection>();
  connection->socket = std::move(socket);
  open_[connection->link] = connection;
  tasks_.spawn(executor_, serve(weak_from_this(), connection), "acp reverse connection");
}

std::size_t AcpReverseServer::lineLimit(const Connection &connection, bool accepted) const {
  if (!accepted) {
    return HelloGate::maxHeldBytes;
  }
  // Example with the budget of 32 MiB: if the others hold 20 MiB, the room is 12 MiB; if they hold
  // 33 MiB, it is 0 and the clamp raises it to the 1 MiB each link may fill. The comparison keeps
  // the unsigned subtraction from wrapping around.
  const std::size_t others = lineBytes_ - connection.lineBytes;
  const std::size_t room = lineBudgetBytes > others ? lineBudgetBytes - others : 0;
  return std::clamp(room, HelloGate::maxHeldBytes, JSONRPCPeer::maxLineBytes);
}

void AcpReverseServer::holdLineBytes(Connection &connection, std::size_t bytes) {
  // Replaces the old share with the new one, so the total stays the sum of all shares: a total of
  // 300 with a share going from 100 to 40 becomes 240.
  lineBytes_ = lineBytes_ - connection.lineBytes + bytes;
  connection.lineBytes = bytes;
}

Awaitable<void> AcpReverseServer::serve(std::weak_ptr<AcpReverseServer> weak,
                                        std::shared_ptr<Connection> connection) {
  std::shared_ptr<AcpHub> hub;
  std::shared_ptr<Clock> clock;
  Executor executor;
  Duration helloTimeout{};
  JSONRPCPeer::RequestLimits requestLimits;
  // Copies what the connection needs for its whole life, so the server can be destroyed while this
  // coroutine is suspended.
  if (auto self = weak.lock()) {
    hub = self->hub_;
    clock = self->clock_;
    executor = self->executor_;
    helloTimeout = self->helloTimeout_;
    requestLimits = {maxWaitingRequests, ownRequestBytes, self->requestBudget_};
  } else {
    connection->socket->close();
    co_return;
  }
  const UUID link = connection->link;
  std::shared_ptr<UnixSocketConnection> socket = connection->socket;
  std::weak_ptr<UnixSocketConnection> weakSocket = socket;

  auto send = [weakSocket](std::string line) {
    if (auto open = weakSocket.lock()) {
      // Tested before the write, so the line that crosses the limit is still queued and the next
      // one closes the connection. The notice is skipped when the socket is closed already.
      if (open->unsentBytes() > maxUnsentBytes) {
        if (!open->isClosed()) {
          logger().notice("acp reverse connection does not read its answers; closing");
        }
        open->close();
        return;
      }
      open->write(line);
    }
  };
  std::shared_ptr<JSONRPCPeer> peer = JSONRPCPeer::create(executor, send, clock);
  peer->setRequestLimits(std::move(requestLimits));
  std::weak_ptr<JSONRPCPeer> weakPeer = peer;
  HelloGate::Forward forward = [hub, link](std::string method,
                                           JSONValue params) -> Awaitable<void> {
    co_await hub->reverseNotification(link, std::move(method), std::move(params));
  };
  auto gate = std::make_shared<HelloGate>(std::move(forward));
  // Set when the connection is to close once the hello's answer is written.
  auto closeAfterHello = std::make_shared<bool>(false);

  std::function<void()> close = [weakSocket] {
    if (auto open = weakSocket.lock()) {
      open->close();
    }
  };
  // The peer owns this handler, so the handler refers to it weakly. Requests other than the hello
  // are not held by the gate; they go to the hub at once.
  JSONRPCPeer::RequestHandler onRequest = [hub, link, weakPeer, gate, closeAfterHello,
                                           close](std::string method,
                                                  JSONValue params) -> Awaitable<JSONValue> {
    if (method != "_kestro/hello") {
      JSONValue result = co_await hub->reverseRequest(link, std::move(method), std::move(params));
      co_return result;
    }
    auto peer = weakPeer.lock();
    if (!peer) {
      throw JSONRPCError(JSONRPCError::internalError, "连接已断开");
    }
    JSONValue reply;
    std::exception_ptr failed;
    try {
      reply = co_await hub->acceptReverse(link, std::move(params), peer, close);
    } catch (...) {
      failed = std::current_exception();
    }
    // A hello that throws rejects the gate before its error becomes the answer. The flag is
    // combined with its old value, so a later rejection cannot lower it before the observer has
    // acted.
    if (failed) {
      *closeAfterHello = gate->reject() || *closeAfterHello;
      std::rethrow_exception(failed);
    }
    const JSONValue *accepted = reply["accepted"];
    // Only a boolean true accepts; a missing member or another type counts as a refusal.
    if (accepted != nullptr && accepted->boolValue() == true) {
      co_await gate->accept();
    } else {
      *closeAfterHello = gate->reject() || *closeAfterHello;
    }
    co_return reply;
  };
  JSONRPCPeer::NotificationHandler onNotification = [gate](std::string method,
                                                           JSONValue params) -> Awaitable<void> {
    co_await gate->deliver(std::move(method), std::move(params));
  };
  peer->setHandlers(std::move(onRequest), std::move(onNotification));
  peer->setResponseObserver(
      [closeAfterHello, weakSocket](const std::string &method, const std::optional<JSONValue> &) {
        // Taking the flag with `exchange` makes the close happen once, and closing after pending
        // writes lets the refusal still reach the agent.
        if (method == "_kestro/hello" && std::exchange(*closeAfterHello, false)) {
          if (auto open = weakSocket.lock()) {
            open->closeAfterPendingWrites();
          }
        }
      });

  // The hello's time limit.
  auto timer = [clock, gate, weakSocket, helloTimeout]() -> Awaitable<void> {
    co_await clock->sleepFor(helloTimeout);
    // A refused hello counts as not completed too, so a connection lingering after its refusal is
    // closed here at the latest.
    if (gate->state() != HelloGate::State::accepted) {
      logger().notice(LogMessage()
                      << "acp reverse connection did not complete _kestro/hello in time; closing");
      if (auto open = weakSocket.lock()) {
        open->close();
      }
    }
  };
  TaskHandle helloTimer = spawnTask(executor, std::move(timer), "acp hello timer");

  // Bounded by the socket's read-ahead: it reads on once the chunks are handled.
  auto chunks = AsyncQueue<std::string>::unbounded();
  socket->setReadAheadLimit(readAheadBytes);
  // The callback only queues a copy of the bytes, since the view belongs to the socket; the loop
  // below handles them one chunk at a time. The end of the socket finishes the queue, which ends
  // the loop.
  socket->start([chunks](std::string_view bytes) mutable { chunks.push(std::string(bytes)); },
                [chunks]() mutable { chunks.finish(); });
  std::exception_ptr interrupted;
  try {
    while (std::optional<std::string> chunk = co_await chunks.next()) {
      const std::size_t size = chunk->size();
      if (auto self = weak.lock()) {
        // Set anew for each chunk, because the other connections' shares and the state of the gate
        // change between chunks.
        peer->setLineLimit(
            self->lineLimit(*connection, gate->state() == HelloGate::State::accepted));
      }
      co_await peer->receive(std::move(*chunk));
      if (auto self = weak.lock()) {
        self->holdLineBytes(*connection, peer->bufferedBytes());
      }
      // Reported only after the peer has handled the chunk; this is what lets the socket read on.
      // The size was taken before the chunk was moved away.
      socket->consumed(size);
    }
  } catch (...) {
    interrupted = std::current_exception(); // the server is going away
  }

  // The timer goes first so that it cannot report a connection that is already ending. Clearing
  // the handlers and the observer drops their references to the hub and the gate.
  helloTimer.cancel();
  socket->close();
  peer->close(std::string(closedReason));
  peer->setHandlers({}, {});
  peer->setResponseObserver({});
  if (auto self = weak.lock()) {
    // Returns this connection's share to the budget; otherwise the other links would stay limited
    // by bytes nobody holds.
    self->holdLineBytes(*connection, 0);
    // After `stop` the entry is already gone, so its absence is normal here.
    if (auto found = self->open_.find(link);
        found != self->open_.end() && found->second == connection) {
      self->open_.erase(found);
    }
  }
  if (interrupted) {
    std::rethrow_exception(interrupted);
  }
  // Comes last, when the connection no longer counts as open, and works without the server because
  // the hub is held here. An interrupted coroutine rethrows above and does not get this far.
  co_await hub->reverseClosed(link);
}

} // namespace kestro::acp
