#include "host_kit/BeastWebSocketTransport.hpp"

#include <algorithm>

#include "async/Async.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "protocol/ProtocolVersion.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// A broken connection reads as an abnormal closure and a broken protocol as the code sent back
// for it; the peer's own closing frame and the size limit keep their codes.
Awaitable<BeastWebSocket::Message> receiveMessage(BeastWebSocket &socket) {
  try {
    co_return co_await socket.receive();
  } catch (const WebSocketIOError &failure) {
    throw WebSocketClosed(BeastWebSocket::protocolCloseCode(failure.code()).value_or(1006), "");
  }
}

} // namespace

BeastWebSocketConnection::BeastWebSocketConnection(std::unique_ptr<BeastWebSocket> socket,
                                                   std::optional<std::string> relayProtocolVersion)
    : socket_(std::move(socket)), relayProtocolVersion_(std::move(relayProtocolVersion)) {}

BeastWebSocketConnection::~BeastWebSocketConnection() = default;

Awaitable<void> BeastWebSocketConnection::send(std::string text) {
  co_await socket_->send(std::move(text), true);
}

Awaitable<void> BeastWebSocketConnection::sendBinary(std::vector<std::uint8_t> bytes) {
  co_await socket_->send(std::string(bytes.begin(), bytes.end()), false);
}

Awaitable<std::string> BeastWebSocketConnection::receiveText() {
  auto message = co_await receiveMessage(*socket_);
  co_return text::repairedUTF8(message.bytes);
}

Awaitable<std::vector<std::uint8_t>> BeastWebSocketConnection::receiveBinary() {
  auto message = co_await receiveMessage(*socket_);
  co_return std::vector<std::uint8_t>(message.bytes.begin(), message.bytes.end());
}

Awaitable<void> BeastWebSocketConnection::sendPing() {
  if (socket_->isClosed()) {
    throw WebSocketClosed(1006, "");
  }
  co_return;
}

void BeastWebSocketConnection::close() noexcept { socket_->close(); }

std::optional<std::string> BeastWebSocketConnection::relayProtocolVersion() const {
  return relayProtocolVersion_;
}

BeastWebSocketTransport::Settings BeastWebSocketTransport::relay() { return Settings{}; }

BeastWebSocketTransport::Settings BeastWebSocketTransport::local() {
  Settings settings;
  settings.maxMessageSize = 32 * 1024 * 1024;
  settings.checksRelayVersion = false;
  settings.usesProxy = false;
  return settings;
}

BeastWebSocketTransport::Settings BeastWebSocketTransport::previewTunnel() {
  Settings settings;
  settings.maxMessageSize = 16 * 1024 * 1024 + 64 * 1024 + 4;
  return settings;
}

BeastWebSocketTransport::BeastWebSocketTransport() : settings_(relay()) {}

BeastWebSocketTransport::BeastWebSocketTransport(Settings settings)
    : settings_(std::move(settings)) {}

Awaitable<std::shared_ptr<WebSocketConnection>>
BeastWebSocketTransport::connect(std::string url, WebSocketHeaders headers) {
  co_return co_await open(std::move(url), std::move(headers));
}

Awaitable<std::shared_ptr<BeastWebSocketConnection>>
BeastWebSocketTransport::open(std::string url, WebSocketHeaders headers) {
  const Settings settings = settings_; // the transport may go while this runs
  BeastWebSocketOptions options;
  options.maxMessageSize =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings.maxMessageSize));
  options.sizeRule = BeastWebSocketOptions::SizeRule::beforeFinalPiece;
  options.handshakeTimeout = settings.handshakeTimeout;
  options.keepAliveInterval = settings.keepAliveInterval;
  options.closeTimeout = settings.closeTimeout;
  options.extraTrustedCertificates = settings.extraTrustedCertificates;
  options.usesProxy = settings.usesProxy;
  options.proxy = settings.proxy;
  options.clock = settings.clock;

  auto socket = co_await BeastWebSocket::connect(std::move(url), std::move(headers), options);
  std::optional<std::string> version = socket->protocolVersion();
  if (settings.checksRelayVersion) {
    if (auto incompatible = ProtocolVersion::incompatibility(101, version)) {
      socket->close();
      throw *incompatible;
    }
  }
  co_return std::make_shared<BeastWebSocketConnection>(std::move(socket), std::move(version));
}

} // namespace kestro
