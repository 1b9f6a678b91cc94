#include "connector_kit/net/PortableWebSocketTransport.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "protocol/ProtocolVersion.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {
constexpr std::chrono::milliseconds pingTimeout{8000};
}

PortableWebSocketConnection::PortableWebSocketConnection(
    std::unique_ptr<BeastWebSocket> socket, std::optional<std::string> relayProtocolVersion)
    : socket_(std::move(socket)), relayProtocolVersion_(std::move(relayProtocolVersion)) {}

PortableWebSocketConnection::~PortableWebSocketConnection() = default;

Awaitable<void> PortableWebSocketConnection::send(std::string text) {
  co_await socket_->send(std::move(text), true);
}

Awaitable<void> PortableWebSocketConnection::sendBinary(std::vector<std::uint8_t> bytes) {
  co_await socket_->send(std::string(bytes.begin(), bytes.end()), false);
}

Awaitable<std::string> PortableWebSocketConnection::receiveText() {
  auto message = co_await socket_->receive();
  co_return message.text ? std::move(message.bytes) : text::repairedUTF8(message.bytes);
}

Awaitable<std::vector<std::uint8_t>> PortableWebSocketConnection::receiveBinary() {
  auto message = co_await socket_->receive();
  co_return std::vector<std::uint8_t>(message.bytes.begin(), message.bytes.end());
}

Awaitable<void> PortableWebSocketConnection::sendPing() { co_await ping(pingTimeout); }

Awaitable<void> PortableWebSocketConnection::ping(std::chrono::milliseconds timeout) {
  auto socket = socket_;
  // After close() the connection is known to be ending: say so without cutting short the
  // sends and the closing frame still queued.
  if (socket->isClosed()) {
    throw WebSocketClosed(1006, "");
  }
  try {
    co_await socket->ping(timeout);
  } catch (...) {
    socket->abort();
    throw;
  }
}

void PortableWebSocketConnection::close() noexcept { socket_->close(); }

std::optional<std::string> PortableWebSocketConnection::relayProtocolVersion() const {
  return relayProtocolVersion_;
}

void PortableWebSocketConnection::setMaximumMessageSize(std::uint64_t bytes) {
  socket_->setMaxMessageSize(bytes);
}

PortableWebSocketTransport::PortableWebSocketTransport() = default;

PortableWebSocketTransport::PortableWebSocketTransport(Settings settings)
    : settings_(std::move(settings)) {}

Awaitable<std::shared_ptr<WebSocketConnection>>
PortableWebSocketTransport::connect(std::string url, WebSocketHeaders headers) {
  co_return co_await open(std::move(url), std::move(headers));
}

Awaitable<std::shared_ptr<PortableWebSocketConnection>>
PortableWebSocketTransport::open(std::string url, WebSocketHeaders headers) {
  const Settings settings = settings_; // the transport may go while this runs
  BeastWebSocketOptions options;
  options.maxMessageSize = settings.maxMessageSize;
  options.sizeRule = BeastWebSocketOptions::SizeRule::wholeMessage;
  options.handshakeTimeout = settings.handshakeTimeout;
  options.closeTimeout = settings.closeTimeout;
  options.extraTrustedCertificates = settings.extraTrustedCertificates;
  options.clock = settings.clock;

  std::unique_ptr<BeastWebSocket> socket;
  try {
    socket = co_await BeastWebSocket::connect(std::move(url), std::move(headers), options);
  } catch (const boost::system::system_error &) {
    // The caller was cancelled.
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  }

  // Prove the connection before handing it out.
  try {
    co_await socket->ping(settings.handshakeTimeout);
  } catch (const boost::system::system_error &) {
    socket->abort();
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  } catch (...) {
    socket->abort();
    throw WebSocketHandshakeFailed(101, std::current_exception());
  }

  std::optional<std::string> version = socket->protocolVersion();
  if (settings.checksRelayVersion) {
    if (auto incompatible = ProtocolVersion::incompatibility(101, version)) {
      socket->close();
      throw *incompatible;
    }
  }
  co_return std::make_shared<PortableWebSocketConnection>(std::move(socket), std::move(version));
}

} // namespace kestro
