#include "connectors/acp/AcpReverseServer.hpp"

#include <deque>
#include <utility>

#include "async/AsyncQueue.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connectors/acp/AcpHub.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

constexpr std::string_view closedReason = "反向连接已断开";

// Holds a connection's notifications until its hello is accepted, then hands them to the hub
// in arrival order; after a refusal they are dropped. Lives on the main context.
struct HelloGate {
  enum class State { pending, accepted, rejected };

  std::function<Awaitable<void>(std::string, JSONValue)> forward;
  State state = State::pending;
  std::deque<std::pair<std::string, JSONValue>> buffered;
  bool overflowLogged = false;

  Awaitable<void> deliver(std::string method, JSONValue params) {
    switch (state) {
    case State::pending:
      if (buffered.size() >= AcpReverseServer::maxHeldNotifications) {
        if (!overflowLogged) {
          overflowLogged = true;
          logger().notice(LogMessage() << "acp reverse connection sent too many notifications "
                                          "before hello; dropping");
        }
        co_return;
      }
      buffered.emplace_back(std::move(method), std::move(params));
      co_return;
    case State::accepted: {
      auto send = forward;
      co_await send(std::move(method), std::move(params));
      co_return;
    }
    case State::rejected:
      co_return;
    }
  }

  // Forwards what was held; what arrives meanwhile queues behind it.
  Awaitable<void> accept() {
    if (state != State::pending) {
      co_return;
    }
    while (state == State::pending && !buffered.empty()) {
      auto [method, params] = std::move(buffered.front());
      buffered.pop_front();
      auto send = forward;
      co_await send(std::move(method), std::move(params));
    }
    if (state == State::pending) {
      state = State::accepted;
    }
  }

  // True when this refusal ends the connection (the hello was still pending).
  bool reject() {
    if (state != State::pending) {
      return false;
    }
    state = State::rejected;
    buffered.clear();
    return true;
  }
};

} // namespace

struct AcpReverseServer::Connection {
  UUID link = UUID::random();
  std::shared_ptr<UnixSocketConnection> socket;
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

AcpReverseServer::~AcpReverseServer() {
  if (server_) {
    server_->stop();
  }
  for (const auto &[link, socket] : open_) {
    socket->close();
  }
  tasks_.cancel();
}

void AcpReverseServer::start() {
  stopped_ = false;
  if (!server_) {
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
  stopped_ = true;
  for (const auto &[link, socket] : std::exchange(open_, {})) {
    socket->close();
  }
}

void AcpReverseServer::admit(std::shared_ptr<UnixSocketConnection> socket) {
  if (stopped_) {
    socket->close();
    return;
  }
  auto connection = std::make_shared<Connection>();
  connection->socket = std::move(socket);
  open_[connection->link] = connection->socket;
  tasks_.spawn(executor_, serve(weak_from_this(), connection), "acp reverse connection");
}

Awaitable<void> AcpReverseServer::serve(std::weak_ptr<AcpReverseServer> weak,
                                        std::shared_ptr<Connection> connection) {
  std::shared_ptr<AcpHub> hub;
  std::shared_ptr<Clock> clock;
  Executor executor;
  Duration helloTimeout{};
  if (auto self = weak.lock()) {
    hub = self->hub_;
    clock = self->clock_;
    executor = self->executor_;
    helloTimeout = self->helloTimeout_;
  } else {
    connection->socket->close();
    co_return;
  }
  const UUID link = connection->link;
  std::shared_ptr<UnixSocketConnection> socket = connection->socket;
  std::weak_ptr<UnixSocketConnection> weakSocket = socket;

  auto send = [weakSocket](std::string line) {
    if (auto open = weakSocket.lock()) {
      open->write(line);
    }
  };
  std::shared_ptr<JSONRPCPeer> peer = JSONRPCPeer::create(executor, send, clock);
  std::weak_ptr<JSONRPCPeer> weakPeer = peer;
  auto gate = std::make_shared<HelloGate>();
  gate->forward = [hub, link](std::string method, JSONValue params) -> Awaitable<void> {
    co_await hub->reverseNotification(link, std::move(method), std::move(params));
  };
  // Set when the connection is to close once the hello's answer is written.
  auto closeAfterHello = std::make_shared<bool>(false);

  std::function<void()> close = [weakSocket] {
    if (auto open = weakSocket.lock()) {
      open->close();
    }
  };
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
    if (failed) {
      *closeAfterHello = gate->reject() || *closeAfterHello;
      std::rethrow_exception(failed);
    }
    const JSONValue *accepted = reply["accepted"];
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
        if (method == "_kestro/hello" && std::exchange(*closeAfterHello, false)) {
          if (auto open = weakSocket.lock()) {
            open->closeAfterPendingWrites();
          }
        }
      });

  // The hello's time limit.
  auto timer = [clock, gate, weakSocket, helloTimeout]() -> Awaitable<void> {
    co_await clock->sleepFor(helloTimeout);
    if (gate->state != HelloGate::State::accepted) {
      logger().notice(LogMessage()
                      << "acp reverse connection did not complete _kestro/hello in time; closing");
      if (auto open = weakSocket.lock()) {
        open->close();
      }
    }
  };
  TaskHandle helloTimer = spawnTask(executor, std::move(timer), "acp hello timer");

  auto chunks = AsyncQueue<std::string>::unbounded();
  socket->start([chunks](std::string_view bytes) mutable { chunks.push(std::string(bytes)); },
                [chunks]() mutable { chunks.finish(); });
  std::exception_ptr interrupted;
  try {
    while (std::optional<std::string> chunk = co_await chunks.next()) {
      co_await peer->receive(std::move(*chunk));
    }
  } catch (...) {
    interrupted = std::current_exception(); // the server is going away
  }

  helloTimer.cancel();
  socket->close();
  peer->close(std::string(closedReason));
  peer->setHandlers({}, {});
  peer->setResponseObserver({});
  if (auto self = weak.lock()) {
    if (auto found = self->open_.find(link);
        found != self->open_.end() && found->second == socket) {
      self->open_.erase(found);
    }
  }
  if (interrupted) {
    std::rethrow_exception(interrupted);
  }
  co_await hub->reverseClosed(link);
}

} // namespace kestro::acp
