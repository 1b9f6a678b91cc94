/*
 * Wraps a Beast WebSocket as the connection the rest of the program uses, and opens such
 * connections from a set of settings. open() turns the settings into socket options, connects,
 * optionally proves the connection with a ping, checks the relay version, and only then hands the
 * socket to a connection object. From there sends go straight to the socket, while both receive
 * methods pass through one helper that decides how a broken connection is reported. The ping
 * time-out decides twice: whether open() pings at all, and whether sendPing() does.
 */
#include "connector_kit/net/BeastWebSocketTransport.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// With failures read as a close, a broken connection reads as an abnormal closure and a broken
// protocol as the code sent back for it; the peer's own closing frame and the size limit keep
// their codes either way.
Awaitable<BeastWebSocket::Message> receiveMessage(std::shared_ptr<BeastWebSocket> socket,
                                                  bool failuresAsClose) {
  try {
    co_return co_await socket->receive();
  } catch (const WebSocketIOError &failure) {
    if (!failuresAsClose) {
      throw;
    }
    // A failure that maps to no protocol close code becomes 1006, with an empty reason, so a
    // reader needs to handle only one kind of ending.
    throw WebSocketClosed(BeastWebSocket::protocolCloseCode(failure.code()).value_or(1006), "");
  }
}

} // namespace

BeastWebSocketConnection::BeastWebSocketConnection(
    std::unique_ptr<BeastWebSocket> socket, std::optional<std::string> relayProtocolVersion,
    std::optional<std::chrono::milliseconds> pingTimeout, bool failuresAsClose,
    std::chrono::milliseconds keepAliveInterval)
    : socket_(std::move(socket)), relayProtocolVersion_(std::move(relayProtocolVersion)),
      pingTimeout_(pingTimeout), failuresAsClose_(failuresAsClose),
      keepAliveInterval_(keepAliveInterval) {}

std::optional<std::chrono::milliseconds>
BeastWebSocketConnection::deathShownWithin(std::chrono::milliseconds pingInterval) const {
  return BeastWebSocketTransport::deathShownWithin(keepAliveInterval_, pingTimeout_, pingInterval);
}

std::optional<std::chrono::milliseconds>
BeastWebSocketTransport::deathShownWithin(std::chrono::milliseconds keepAliveInterval,
                                          std::optional<std::chrono::milliseconds> pingTimeout,
                                          std::chrono::milliseconds pingInterval) {
  // With a 15 s keep-alive the first bound is 2 * 15 + 1 = 31 s. Pinging every 10 s with an 8 s
  // time-out gives 18 s, so the result is 18 s; without a ping time-out it stays 31 s. A zero
  // interval switches its own half off, and with both off the result is empty: no bound is
  // promised.
  std::optional<std::chrono::milliseconds> within;
  if (keepAliveInterval.count() > 0) {
    within = 2 * keepAliveInterval + std::chrono::seconds(1);
  }
  if (pingTimeout && pingInterval.count() > 0) {
    const auto pinged = pingInterval + *pingTimeout;
    within = within ? std::min(*within, pinged) : pinged;
  }
  return within;
}

BeastWebSocketConnection::~BeastWebSocketConnection() = default;

Awaitable<void> BeastWebSocketConnection::send(std::string text) {
  co_await socket_->send(std::move(text), true);
}

Awaitable<void> BeastWebSocketConnection::sendBinary(std::vector<std::uint8_t> bytes) {
  co_await socket_->send(std::string(bytes.begin(), bytes.end()), false);
}

Awaitable<std::string> BeastWebSocketConnection::receiveText() {
  auto message = co_await receiveMessage(socket_, failuresAsClose_);
  // Only a binary message goes through the UTF-8 repair; a text one is moved out unchanged.
  co_return message.text ? std::move(message.bytes) : text::repairedUTF8(message.bytes);
}

Awaitable<std::vector<std::uint8_t>> BeastWebSocketConnection::receiveBinary() {
  auto message = co_await receiveMessage(socket_, failuresAsClose_);
  co_return std::vector<std::uint8_t>(message.bytes.begin(), message.bytes.end());
}

Awaitable<void> BeastWebSocketConnection::sendPing() {
  // Nothing is sent here, so success means only that this side has not closed; a dead peer has to
  // be noticed by the keep-alive.
  if (!pingTimeout_) {
    if (socket_->isClosed()) {
      throw WebSocketClosed(1006, "");
    }
    co_return;
  }
  co_await ping(*pingTimeout_);
}

Awaitable<void> BeastWebSocketConnection::ping(std::chrono::milliseconds timeout) {
  // The coroutine holds its own reference, so the socket outlives this connection object if that
  // is dropped during the wait.
  auto socket = socket_;
  // After close() the connection is known to be ending: say so without cutting short the
  // sends and the closing frame still queued.
  if (socket->isClosed()) {
    throw WebSocketClosed(1006, "");
  }
  try {
    co_await socket->ping(timeout);
  } catch (...) {
    // Reached on every failure of the ping, a cancelled wait included, so cancelling a ping also
    // costs the connection.
    socket->abort();
    throw;
  }
}

void BeastWebSocketConnection::close() noexcept { socket_->close(); }

std::optional<std::string> BeastWebSocketConnection::relayProtocolVersion() const {
  return relayProtocolVersion_;
}

void BeastWebSocketConnection::setMaximumMessageSize(std::uint64_t bytes) {
  socket_->setMaxMessageSize(bytes);
}

// Also the base of local() and previewTunnel(): a value changed here reaches both unless they
// override it. The clock stays empty and must be filled in before a transport is built from the
// result.
BeastWebSocketTransport::Settings BeastWebSocketTransport::relay() {
  Settings settings;
  settings.sizeRule = BeastWebSocketOptions::SizeRule::beforeFinalPiece;
  settings.keepAliveInterval = defaultKeepAliveInterval;
  settings.pingTimeout = std::nullopt;
  settings.failuresAsClose = true;
  settings.cancellationAsHandshakeFailure = false;
  settings.usesProxy = true;
  return settings;
}

BeastWebSocketTransport::Settings BeastWebSocketTransport::local() {
  Settings settings = relay();
  settings.maxMessageSize = 32 * 1024 * 1024;
  settings.checksRelayVersion = false;
  settings.usesProxy = false;
  return settings;
}

BeastWebSocketTransport::Settings BeastWebSocketTransport::previewTunnel() {
  Settings settings = relay();
  settings.maxMessageSize = 16 * 1024 * 1024 + 64 * 1024 + 4;
  return settings;
}

BeastWebSocketTransport::BeastWebSocketTransport(std::shared_ptr<Clock> clock)
    : BeastWebSocketTransport(Settings{.clock = std::move(clock)}) {}

BeastWebSocketTransport::BeastWebSocketTransport(Settings settings)
    : settings_(std::move(settings)) {
  // Checked at construction, so that a missing clock shows up here and not in the middle of a
  // connection attempt.
  settings_.clock = Clock::required(std::move(settings_.clock), "BeastWebSocketTransport");
}

Awaitable<std::shared_ptr<WebSocketConnection>>
BeastWebSocketTransport::connect(std::string url, WebSocketHeaders headers) {
  co_return co_await open(std::move(url), std::move(headers));
}

Awaitable<std::shared_ptr<BeastWebSocketConnection>>
BeastWebSocketTransport::open(std::string url, WebSocketHeaders headers) {
  const Settings settings = settings_; // the transport may go while this runs
  BeastWebSocketOptions options;
  options.maxMessageSize = settings.maxMessageSize;
  options.sizeRule = settings.sizeRule;
  options.handshakeTimeout = settings.handshakeTimeout;
  options.keepAliveInterval = settings.keepAliveInterval;
  options.closeTimeout = settings.closeTimeout;
  options.extraTrustedCertificates = settings.extraTrustedCertificates;
  options.usesProxy = settings.usesProxy;
  options.proxy = settings.proxy;
  options.clock = settings.clock;

  std::unique_ptr<BeastWebSocket> socket;
  try {
    socket = co_await BeastWebSocket::connect(std::move(url), std::move(headers), options);
  } catch (const boost::system::system_error &) {
    // The caller was cancelled.
    if (!settings.cancellationAsHandshakeFailure) {
      throw;
    }
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  }

  if (settings.pingTimeout) {
    // Prove the connection before handing it out.
    try {
      // Bounded by the handshake time-out, since this ping is still part of opening; the value of
      // the ping time-out only applies to later pings.
      co_await socket->ping(settings.handshakeTimeout);
    } catch (const boost::system::system_error &) {
      socket->abort();
      throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
    } catch (...) {
      socket->abort();
      // The upgrade itself had succeeded by now, hence status 101, with the ping's own failure
      // attached as the cause.
      throw WebSocketHandshakeFailed(101, std::current_exception());
    }
  }

  // Copied out before the socket is moved into the connection below, which reports this copy from
  // then on.
  std::optional<std::string> version = socket->protocolVersion();
  if (settings.checksRelayVersion) {
    if (auto incompatible = ProtocolVersion::incompatibility(101, version)) {
      // Closed in the orderly way and not aborted, because the connection works and only the
      // version is refused.
      socket->close();
      throw *incompatible;
    }
  }
  co_return std::make_shared<BeastWebSocketConnection>(
      std::move(socket), std::move(version), settings.pingTimeout, settings.failuresAsClose,
      settings.keepAliveInterval);
}

} // namespace kestro
