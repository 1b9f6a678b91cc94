#include "agent_core/previews/LocalWebSocketBridge.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

using Frame = PreviewTunnelFrame;

// How long a close may wait: for the messages queued before it to go out, and then in the
// WebSocket core for its closing handshake. A server that stops reading would otherwise keep
// the stream, and the tunnel's shutdown, waiting for ever.
constexpr std::chrono::seconds closeGrace{30};

bool isConnectRefusal(const std::error_code &ec) {
  const auto is = [&ec](boost::system::error_code refusal) {
    return ec == std::error_code(refusal);
  };
  return is(asio::error::connection_refused) || is(asio::error::host_unreachable) ||
         is(asio::error::network_unreachable) || ec == std::errc::address_not_available ||
         is(asio::error::address_family_not_supported);
}

// What ended a connection attempt that got no answer from the server: the local server could
// not be reached (a refusal, which the other loopback address may still answer), the connection
// failed otherwise, or it broke during the upgrade.
enum class AttemptEnd { refused, failed, lost };

AttemptEnd attemptEnd(const WebSocketHandshakeFailed &failed) {
  try {
    if (failed.underlying()) {
      std::rethrow_exception(failed.underlying());
    }
  } catch (const WebSocketIOError &broken) {
    if (broken.operation() == "resolve" || broken.operation() == "connect") {
      return isConnectRefusal(broken.code()) ? AttemptEnd::refused : AttemptEnd::failed;
    }
  } catch (...) {
  }
  return AttemptEnd::lost;
}

// How connecting to the local server went: the handshake's refusal status and what ended the
// last attempt, or cancelled (the stream is ending).
struct Attempt {
  bool cancelled = false;
  std::optional<int> refusedStatus;
  std::optional<AttemptEnd> failure;
};

// The close the visitor is told of when no connection was made, or none when it was.
std::optional<Frame> refusalFrame(std::int64_t id, int port, const Attempt &attempt) {
  if (attempt.failure && !attempt.refusedStatus) {
    const auto kind =
        *attempt.failure == AttemptEnd::refused  ? LocalHTTPForwarder::Failure::cannotConnect
        : *attempt.failure == AttemptEnd::failed ? LocalHTTPForwarder::Failure::other
                                                 : LocalHTTPForwarder::Failure::connectionLost;
    return Frame::webSocketClose(id, 1011, LocalHTTPForwarder::failureMessage(kind, port));
  }
  if (attempt.refusedStatus) {
    const int status = *attempt.refusedStatus;
    std::string message =
        status != 0 && status != 101
            ? "本地服务器没有接受 WebSocket（HTTP " + std::to_string(status) + "）"
            : LocalHTTPForwarder::failureMessage(LocalHTTPForwarder::Failure::connectionLost, port);
    return Frame::webSocketClose(id, 1011, std::move(message));
  }
  return std::nullopt;
}

// The forwarded fields, one per name (repeated ones joined with ", "), with the visitor's
// protocols offered; the upgrade's own fields are the WebSocket core's.
WebSocketHeaders upgradeFields(const std::vector<PreviewHeader> &headers,
                               const std::vector<std::string> &protocols) {
  WebSocketHeaders fields;
  for (const auto &header : headers) {
    const std::string name = text::asciiLowercased(header.name);
    if (name == "host" || name == "connection" || name == "upgrade" ||
        name.starts_with("sec-websocket-")) {
      continue;
    }
    auto [field, added] = fields.emplace(name, header.value);
    if (!added) {
      field->second += ", " + header.value;
    }
  }
  std::string offered;
  for (const auto &protocol : protocols) {
    offered += (offered.empty() ? "" : ", ") + protocol;
  }
  if (!offered.empty()) {
    fields["sec-websocket-protocol"] = offered;
  }
  return fields;
}

// A close reason fits in a control frame: at most 123 bytes, cut on a character boundary.
std::string shortReason(const std::string &reason) {
  std::string cut = reason.substr(0, 123);
  while (!cut.empty() && !text::isValidUTF8(cut)) {
    cut.pop_back();
  }
  return cut;
}

// The close the visitor is told of when reading from the server ended on its own.
Frame endFrame(std::int64_t id, const BeastWebSocket &ws,
               const std::optional<WebSocketClosed> &ended) {
  if (ended && ws.isClosed()) {
    // Past 16 MiB the WebSocket core itself refuses the message and closes the connection.
    return Frame::webSocketClose(id, 1009, "消息超过 256 KiB");
  }
  if (ended) {
    std::optional<int> code;
    std::optional<std::string> text;
    if (ended->code() != 1005) {
      code = LocalWebSocketBridge::passableCode(ended->code());
      if (!ended->reason().empty()) {
        text = ended->reason();
      }
    }
    return Frame::webSocketClose(id, code, text);
  }
  return Frame::webSocketClose(id, std::nullopt, std::nullopt);
}

} // namespace

struct LocalWebSocketBridge::Impl {
  struct Outgoing {
    bool close = false;
    bool text = false;
    std::vector<std::uint8_t> payload;
    std::optional<int> code;
    std::string reason;
  };

  Executor executor;
  int port = 0;
  std::int64_t id = 0;
  std::shared_ptr<PreviewFrameSink> sink;
  std::function<void()> onFinished;
  // The handshake's and the close's time limits.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<BeastWebSocket> ws;
  // The connection was cut before it opened: it is dropped as soon as it does.
  bool cut = false;
  std::deque<Outgoing> queue;
  std::size_t queuedBytes = 0;
  std::optional<OneShot<void>> wake;
  bool accepted = false;
  // The closing frame has been handed to the WebSocket core: nothing more is sent.
  bool closeSent = false;
  // Once the visitor has closed (or been told of the end), nothing more is sent its way.
  bool visitorDone = false;
  bool ending = false;
  TaskHandle writer;
  // Frames to the visitor sent apart from the call that made them; cancelled with the bridge.
  TaskScope tasks;

  void closeSocket() {
    cut = true;
    if (ws) {
      ws->abort();
    }
  }
  void push(Outgoing item, bool first = false) {
    queuedBytes += item.payload.size();
    if (first) {
      queue.push_front(std::move(item));
    } else {
      queue.push_back(std::move(item));
    }
    if (wake) {
      auto waiting = *wake;
      wake.reset();
      waiting.resume();
    }
  }
  // Hands the closing frame to the WebSocket core, which sends it after the message being
  // written (if any) and ends the connection within its close time-out.
  void sendClose(std::optional<int> code, std::string reason) {
    if (ws && !closeSent) {
      closeSent = true;
      ws->closeWith(code, std::move(reason));
    }
  }
  // Clears what waits and closes the local socket with `code` at once: the writer may be held
  // in a send the server does not read.
  void closeLocal(std::optional<int> code, std::string reason) {
    queue.clear();
    queuedBytes = 0;
    Outgoing close;
    close.close = true;
    close.code = code;
    close.reason = shortReason(reason);
    sendClose(close.code, close.reason);
    push(std::move(close), true);
  }
  Awaitable<void> tellVisitor(Frame frame) {
    if (visitorDone) {
      co_return;
    }
    visitorDone = true;
    co_await sink->send(std::move(frame));
  }

  static Awaitable<void> write(std::shared_ptr<Impl> self);
  static Awaitable<void> run(std::shared_ptr<Impl> self, std::string target,
                             std::vector<PreviewHeader> headers,
                             std::vector<std::string> protocols);
  // Tries both loopback addresses.
  static Awaitable<Attempt> connect(std::shared_ptr<Impl> self, std::string target,
                                    WebSocketHeaders fields);
  // Tells the visitor the stream is open, unless the server chose a protocol the visitor did
  // not offer (false: both sides are closed).
  static Awaitable<bool> accept(std::shared_ptr<Impl> self, Executor executor,
                                std::vector<std::string> protocols);
  // Passes the server's messages on until reading ends: with the peer's close (code 1005 when
  // it gave none), the size limit, or a broken connection (none).
  static Awaitable<std::optional<WebSocketClosed>> relay(std::shared_ptr<Impl> self,
                                                         std::shared_ptr<BeastWebSocket> ws);
};

LocalWebSocketBridge::LocalWebSocketBridge(Executor executor, int port, std::int64_t id,
                                           std::shared_ptr<PreviewFrameSink> sink,
                                           std::function<void()> onFinished)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->port = port;
  impl_->id = id;
  impl_->sink = std::move(sink);
  impl_->onFinished = std::move(onFinished);
}

LocalWebSocketBridge::~LocalWebSocketBridge() {
  impl_->ending = true;
  impl_->visitorDone = true;
  run_.cancel();
  impl_->writer.cancel();
  impl_->tasks.cancel();
  impl_->closeSocket();
}

std::shared_ptr<LocalWebSocketBridge>
LocalWebSocketBridge::open(Executor executor, int port, std::int64_t id, std::string target,
                           std::vector<PreviewHeader> headers, std::vector<std::string> protocols,
                           std::shared_ptr<PreviewFrameSink> sink, std::function<void()> onFinished,
                           std::shared_ptr<Clock> clock) {
  std::shared_ptr<LocalWebSocketBridge> bridge(
      new LocalWebSocketBridge(executor, port, id, std::move(sink), std::move(onFinished)));
  bridge->impl_->clock = Clock::required(std::move(clock), "LocalWebSocketBridge");
  bridge->run_ = spawnTask(
      executor,
      Impl::run(bridge->impl_, std::move(target), std::move(headers), std::move(protocols)),
      "preview-websocket");
  return bridge;
}

int LocalWebSocketBridge::passableCode(int code) {
  const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
  const bool application = code >= 3000 && code <= 4999;
  return defined || application ? code : 1000;
}

void LocalWebSocketBridge::deliver(bool text, std::vector<std::uint8_t> payload) {
  Impl &impl = *impl_;
  if (impl.ending || impl.visitorDone) {
    return;
  }
  if (impl.queuedBytes + payload.size() > maxQueuedBytes) {
    // The server does not keep up: the visitor's side is closed with 1011 rather than holding
    // more, and the local connection is cut (a closing frame would wait behind the backlog).
    impl.queue.clear();
    impl.queuedBytes = 0;
    impl.visitorDone = true;
    impl.closeSocket();
    auto frame = Frame::webSocketClose(impl.id, 1011, "发往本地服务器的消息积压超过 16 MiB");
    auto sink = impl.sink;
    impl.tasks.spawn(
        impl.executor,
        [sink, frame = std::move(frame)]() mutable -> Awaitable<void> {
          co_await sink->send(std::move(frame));
        },
        "preview-websocket-close");
    return;
  }
  Impl::Outgoing message;
  message.text = text;
  message.payload = std::move(payload);
  impl.push(std::move(message));
}

void LocalWebSocketBridge::closeFromVisitor(std::optional<int> code,
                                            std::optional<std::string> reason) {
  Impl &impl = *impl_;
  if (impl.visitorDone) {
    return;
  }
  impl.visitorDone = true;
  if (!impl.accepted) {
    impl.ending = true;
    impl.closeSocket();
    run_.cancel();
    return;
  }
  Impl::Outgoing close;
  close.close = true;
  close.code = code ? std::optional<int>(passableCode(*code)) : std::nullopt;
  close.reason = shortReason(reason.value_or(""));
  // What the visitor sent before closing goes first, for as long as the grace allows.
  std::weak_ptr<Impl> weak = impl_;
  auto bound = [weak, clock = impl.clock, code = close.code,
                reason = close.reason]() -> Awaitable<void> {
    co_await clock->sleepFor(closeGrace);
    if (auto self = weak.lock()) {
      self->sendClose(code, reason);
    }
  };
  impl.tasks.spawn(impl.executor, std::move(bound), "preview-websocket-close-grace");
  impl.push(std::move(close));
}

Awaitable<void> LocalWebSocketBridge::shutdown() {
  auto impl = impl_;
  TaskHandle run = run_;
  impl->visitorDone = true;
  if (!impl->ending) {
    impl->ending = true;
    if (impl->accepted) {
      impl->closeLocal(1001, "");
    } else {
      impl->closeSocket();
      run.cancel();
    }
  }
  co_await run.join();
}

Awaitable<void> LocalWebSocketBridge::Impl::write(std::shared_ptr<Impl> self) {
  auto ws = self->ws;
  for (;;) {
    while (self->queue.empty()) {
      OneShot<void> box;
      self->wake = box;
      co_await box.value();
    }
    if (self->closeSent) {
      co_return;
    }
    Outgoing item = std::move(self->queue.front());
    self->queue.pop_front();
    self->queuedBytes -= item.payload.size();
    if (item.close) {
      // The closing handshake runs to its end in the WebSocket core, bounded there.
      self->sendClose(item.code, std::move(item.reason));
      co_return;
    }
    bool written = true;
    std::string bytes(item.payload.begin(), item.payload.end());
    try {
      co_await ws->send(std::move(bytes), item.text);
    } catch (const Error &) {
      written = false;
    }
    if (!written) {
      // A send cut short by a close already under way leaves that close to end the connection.
      if (!self->closeSent) {
        self->closeSocket();
      }
      co_return;
    }
  }
}

Awaitable<void> LocalWebSocketBridge::Impl::run(std::shared_ptr<Impl> self, std::string target,
                                                std::vector<PreviewHeader> headers,
                                                std::vector<std::string> protocols) {
  struct Finished {
    std::shared_ptr<Impl> self;
    ~Finished() {
      self->writer.cancel();
      // A close already asked for still runs to its end; otherwise the connection is dropped.
      self->ws.reset();
      if (self->onFinished) {
        auto done = std::move(self->onFinished);
        done();
      }
    }
  } finished{self};
  const std::int64_t id = self->id;
  auto executor = co_await asio::this_coro::executor;

  WebSocketHeaders fields = upgradeFields(headers, protocols);
  const Attempt attempt = co_await connect(self, std::move(target), std::move(fields));
  if (attempt.cancelled) {
    co_return; // the stream is ending
  }
  if (self->ending || self->cut) {
    if (self->ws) {
      self->ws->abort();
    }
    co_return;
  }
  if (auto refusal = refusalFrame(id, self->port, attempt)) {
    co_await self->tellVisitor(std::move(*refusal));
    co_return;
  }
  const bool accepted = co_await accept(self, executor, std::move(protocols));
  if (!accepted) {
    co_return;
  }
  auto ws = self->ws;
  const std::optional<WebSocketClosed> ended = co_await relay(self, ws);
  if (!self->visitorDone && !self->ending) {
    // Nothing here closed the connection while the visitor is still there: a close seen here
    // is the peer's, or the size limit's.
    auto close = endFrame(id, *ws, ended);
    co_await self->tellVisitor(std::move(close));
  }
  // Whatever close was queued toward the server gets its chance to go out.
  if (self->writer && !self->writer.isFinished()) {
    if (!self->queue.empty() && self->queue.front().close) {
      co_await self->writer.join();
    }
  }
}

Awaitable<Attempt> LocalWebSocketBridge::Impl::connect(std::shared_ptr<Impl> self,
                                                       std::string target,
                                                       WebSocketHeaders fields) {
  // Servers on "localhost" may listen on either loopback address.
  BeastWebSocketOptions options;
  // Messages up to the queue's bound are read whole, so that one too big for a frame can be
  // refused with a proper close.
  options.maxMessageSize = maxQueuedBytes;
  options.sizeRule = BeastWebSocketOptions::SizeRule::wholeMessage;
  options.handshakeTimeout = std::chrono::seconds(5);
  options.closeTimeout = closeGrace;
  options.clock = self->clock;
  Attempt attempt;
  for (const char *address : {"127.0.0.1", "::1"}) {
    URLTarget to;
    to.host = address;
    to.port = static_cast<std::uint16_t>(self->port);
    to.hostHeader = "localhost:" + std::to_string(self->port);
    to.path = target;
    attempt.failure.reset();
    try {
      self->ws = co_await BeastWebSocket::connect(std::move(to), fields, options);
    } catch (const WebSocketHandshakeFailed &failed) {
      attempt.refusedStatus = failed.status();
      attempt.failure = attemptEnd(failed);
    } catch (const boost::system::system_error &) {
      attempt.cancelled = true;
      co_return attempt;
    }
    if (attempt.failure != AttemptEnd::refused || attempt.refusedStatus || self->ending ||
        self->cut) {
      break;
    }
  }
  co_return attempt;
}

Awaitable<bool> LocalWebSocketBridge::Impl::accept(std::shared_ptr<Impl> self, Executor executor,
                                                   std::vector<std::string> protocols) {
  const std::int64_t id = self->id;
  std::optional<std::string> chosen;
  chosen = self->ws->subprotocol();
  if (chosen && std::find(protocols.begin(), protocols.end(), *chosen) == protocols.end()) {
    // The server picked a protocol the visitor did not offer: neither side can speak it.
    self->accepted = true;
    self->closeLocal(1002, "");
    self->writer = spawnTask(executor, write(self), "preview-websocket-write");
    auto refusal = Frame::webSocketClose(id, 1011, "本地服务器选了没有提供的子协议 " + *chosen);
    co_await self->tellVisitor(std::move(refusal));
    co_await self->writer.join();
    co_return false;
  }
  auto accept = Frame::webSocketAccept(id, chosen);
  const bool sent = co_await self->sink->send(std::move(accept));
  self->accepted = true;
  self->writer = spawnTask(executor, write(self), "preview-websocket-write");
  if (!sent) {
    self->visitorDone = true;
    self->closeLocal(1001, "");
  }
  co_return true;
}

Awaitable<std::optional<WebSocketClosed>>
LocalWebSocketBridge::Impl::relay(std::shared_ptr<Impl> self, std::shared_ptr<BeastWebSocket> ws) {
  const std::int64_t id = self->id;
  std::optional<WebSocketClosed> ended;
  for (;;) {
    BeastWebSocket::Message received;
    bool readOn = true;
    try {
      received = co_await ws->receive();
    } catch (const WebSocketClosed &closed) {
      ended = closed;
      readOn = false;
    } catch (const Error &) {
      readOn = false;
    }
    if (!readOn) {
      break;
    }
    const std::size_t size = received.bytes.size();
    auto message = Frame::webSocketMessage(
        id, received.text, std::vector<std::uint8_t>(received.bytes.begin(), received.bytes.end()));
    if (self->visitorDone) {
      continue;
    }
    if (size > maxMessageBytes) {
      self->closeLocal(1009, "message too big");
      auto close = Frame::webSocketClose(id, 1009, "消息超过 256 KiB");
      co_await self->tellVisitor(std::move(close));
      continue;
    }
    const bool sent = co_await self->sink->send(std::move(message));
    if (!sent) {
      self->visitorDone = true;
      self->closeLocal(1001, "");
    }
  }
  co_return ended;
}

} // namespace kestro
