#include "agent_core/previews/LocalWebSocketBridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
using Frame = PreviewTunnelFrame;

bool isConnectRefusal(const boost::system::error_code &ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable ||
         ec == boost::system::errc::address_not_available ||
         ec == asio::error::address_family_not_supported;
}

// A close reason fits in a control frame: at most 123 bytes, cut on a character boundary.
std::string shortReason(const std::string &reason) {
  std::string cut = reason.substr(0, 123);
  while (!cut.empty() && !text::isValidUTF8(cut)) {
    cut.pop_back();
  }
  return cut;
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
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::unique_ptr<tcp::socket> connecting;
  std::deque<Outgoing> queue;
  std::size_t queuedBytes = 0;
  std::optional<OneShot<void>> wake;
  bool accepted = false;
  // Once the visitor has closed (or been told of the end), nothing more is sent its way.
  bool visitorDone = false;
  bool ending = false;
  TaskHandle writer;

  void closeSocket() {
    boost::system::error_code ignored;
    if (ws) {
      beast::get_lowest_layer(*ws).close(ignored);
    }
    if (connecting) {
      connecting->close(ignored);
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
  // Clears what waits and closes the local socket with `code` next.
  void closeLocal(std::optional<int> code, std::string reason) {
    queue.clear();
    queuedBytes = 0;
    Outgoing close;
    close.close = true;
    close.code = code;
    close.reason = shortReason(reason);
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
  impl_->closeSocket();
}

std::shared_ptr<LocalWebSocketBridge>
LocalWebSocketBridge::open(Executor executor, int port, std::int64_t id, std::string target,
                           std::vector<PreviewHeader> headers, std::vector<std::string> protocols,
                           std::shared_ptr<PreviewFrameSink> sink,
                           std::function<void()> onFinished) {
  std::shared_ptr<LocalWebSocketBridge> bridge(
      new LocalWebSocketBridge(executor, port, id, std::move(sink), std::move(onFinished)));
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
    spawnDetached(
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
  for (;;) {
    while (self->queue.empty()) {
      OneShot<void> box;
      self->wake = box;
      co_await box.value();
    }
    Outgoing item = std::move(self->queue.front());
    self->queue.pop_front();
    self->queuedBytes -= item.payload.size();
    auto &ws = *self->ws;
    if (item.close) {
      websocket::close_reason reason;
      if (item.code) {
        reason.code = static_cast<std::uint16_t>(*item.code);
        reason.reason = item.reason;
      }
      auto [ec] = co_await ws.async_close(reason, noThrow);
      if (ec) {
        self->closeSocket();
      }
      co_return;
    }
    ws.text(item.text);
    auto [ec, written] = co_await ws.async_write(asio::buffer(item.payload), noThrow);
    if (ec) {
      self->closeSocket();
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
      self->closeSocket();
      if (self->onFinished) {
        auto done = std::move(self->onFinished);
        done();
      }
    }
  } finished{self};
  const std::int64_t id = self->id;
  auto executor = co_await asio::this_coro::executor;

  // Servers on "localhost" may listen on either loopback address.
  self->connecting = std::make_unique<tcp::socket>(executor);
  const auto port = static_cast<unsigned short>(self->port);
  auto [ec] = co_await self->connecting->async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), noThrow);
  if (ec && isConnectRefusal(ec) && !self->ending) {
    self->connecting = std::make_unique<tcp::socket>(executor);
    std::tie(ec) = co_await self->connecting->async_connect(
        tcp::endpoint(asio::ip::address_v6::loopback(), port), noThrow);
  }
  if (self->ending) {
    co_return;
  }
  if (ec) {
    const auto failure = isConnectRefusal(ec) ? LocalHTTPForwarder::Failure::cannotConnect
                                              : LocalHTTPForwarder::Failure::other;
    auto close =
        Frame::webSocketClose(id, 1011, LocalHTTPForwarder::failureMessage(failure, self->port));
    co_await self->tellVisitor(std::move(close));
    co_return;
  }

  boost::system::error_code noDelayError;
  self->connecting->set_option(tcp::no_delay(true), noDelayError);
  self->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(*self->connecting));
  self->connecting.reset();
  auto &ws = *self->ws;
  // Messages up to the queue's bound are read whole, so that one too big for a frame can be
  // refused with a proper close (the stream's own refusal cuts the connection short).
  ws.read_message_max(maxQueuedBytes);
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  std::string offered;
  for (const auto &protocol : protocols) {
    offered += (offered.empty() ? "" : ", ") + protocol;
  }
  ws.set_option(
      websocket::stream_base::decorator([headers, offered](websocket::request_type &request) {
        for (const auto &header : headers) {
          const std::string name = text::asciiLowercased(header.name);
          if (name == "host" || name == "connection" || name == "upgrade" ||
              name.starts_with("sec-websocket-")) {
            continue;
          }
          request.insert(header.name, header.value);
        }
        if (!offered.empty()) {
          request.set(boost::beast::http::field::sec_websocket_protocol, offered);
        }
      }));
  websocket::response_type response;
  const std::string host = "localhost:" + std::to_string(self->port);
  std::tie(ec) = co_await ws.async_handshake(response, host, target, noThrow);
  if (self->ending) {
    co_return;
  }
  if (ec) {
    const int status = static_cast<int>(response.result_int());
    std::string message =
        status != 0 && status != 101
            ? "本地服务器没有接受 WebSocket（HTTP " + std::to_string(status) + "）"
            : LocalHTTPForwarder::failureMessage(LocalHTTPForwarder::Failure::connectionLost,
                                                 self->port);
    auto close = Frame::webSocketClose(id, 1011, std::move(message));
    co_await self->tellVisitor(std::move(close));
    co_return;
  }
  std::optional<std::string> chosen;
  if (auto found = response.find(boost::beast::http::field::sec_websocket_protocol);
      found != response.end() && !found->value().empty()) {
    chosen = std::string(found->value());
  }
  if (chosen && std::find(protocols.begin(), protocols.end(), *chosen) == protocols.end()) {
    // The server picked a protocol the visitor did not offer: neither side can speak it.
    self->accepted = true;
    self->closeLocal(1002, "");
    self->writer = spawnTask(executor, write(self), "preview-websocket-write");
    auto refusal = Frame::webSocketClose(id, 1011, "本地服务器选了没有提供的子协议 " + *chosen);
    co_await self->tellVisitor(std::move(refusal));
    co_await self->writer.join();
    co_return;
  }
  auto accept = Frame::webSocketAccept(id, chosen);
  const bool sent = co_await self->sink->send(std::move(accept));
  self->accepted = true;
  self->writer = spawnTask(executor, write(self), "preview-websocket-write");
  if (!sent) {
    self->visitorDone = true;
    self->closeLocal(1001, "");
  }

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [readError, read] = co_await ws.async_read(buffer, noThrow);
    if (readError) {
      ec = readError;
      break;
    }
    const auto data = buffer.data();
    const auto *bytes = static_cast<const std::uint8_t *>(data.data());
    auto message = Frame::webSocketMessage(id, ws.got_text(),
                                           std::vector<std::uint8_t>(bytes, bytes + data.size()));
    if (self->visitorDone) {
      continue;
    }
    if (data.size() > maxMessageBytes) {
      self->closeLocal(1009, "message too big");
      auto close = Frame::webSocketClose(id, 1009, "消息超过 256 KiB");
      co_await self->tellVisitor(std::move(close));
      continue;
    }
    if (!co_await self->sink->send(std::move(message))) {
      self->visitorDone = true;
      self->closeLocal(1001, "");
    }
  }
  if (!self->visitorDone && !self->ending) {
    if (ec == websocket::error::closed) {
      const auto &reason = ws.reason();
      std::optional<int> code;
      std::optional<std::string> text;
      if (reason.code != websocket::close_code::none) {
        code = passableCode(reason.code);
        if (!reason.reason.empty()) {
          text = std::string(reason.reason.c_str());
        }
      }
      auto close = Frame::webSocketClose(id, code, text);
      co_await self->tellVisitor(std::move(close));
    } else if (ec == websocket::error::message_too_big) {
      // Past 16 MiB the stream itself refuses the message and cuts the connection.
      auto close = Frame::webSocketClose(id, 1009, "消息超过 256 KiB");
      co_await self->tellVisitor(std::move(close));
    } else {
      auto close = Frame::webSocketClose(id, std::nullopt, std::nullopt);
      co_await self->tellVisitor(std::move(close));
    }
  }
  // Whatever close was queued toward the server gets its chance to go out.
  if (self->writer && !self->writer.isFinished()) {
    if (!self->queue.empty() && self->queue.front().close) {
      co_await self->writer.join();
    }
  }
}

} // namespace kestro
