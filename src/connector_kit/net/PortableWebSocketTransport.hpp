#pragma once

// The kit's default WebSocket transport: a bounded upgrade, a ping that proves the new
// connection, the HTTP status of a refused upgrade, and (by default) the relay version check.
// Pings are real WebSocket pings answered within a bound.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

class BeastWebSocket;
class Clock;

class PortableWebSocketConnection : public WebSocketConnection {
public:
  // Takes over an open socket; `relayProtocolVersion` is what the connection reports.
  PortableWebSocketConnection(std::unique_ptr<BeastWebSocket> socket,
                              std::optional<std::string> relayProtocolVersion);
  ~PortableWebSocketConnection() override;

  boost::asio::awaitable<void> send(std::string text) override;
  boost::asio::awaitable<void> sendBinary(std::vector<std::uint8_t> bytes);
  // A text message as it came; a binary one decoded as UTF-8 with invalid sequences replaced.
  boost::asio::awaitable<std::string> receiveText() override;
  // A binary message as it came; a text one as its UTF-8 bytes.
  boost::asio::awaitable<std::vector<std::uint8_t>> receiveBinary();
  // A ping answered within 8 seconds; otherwise the connection is dropped and the ping fails.
  boost::asio::awaitable<void> sendPing() override;
  // A ping answered within `timeout`; on failure the connection is dropped without a closing
  // frame and the failure passes on.
  boost::asio::awaitable<void> ping(std::chrono::milliseconds timeout);
  // Closing frame with code 1000 after pending sends.
  void close() noexcept override;
  std::optional<std::string> relayProtocolVersion() const override;
  // Limit of incoming messages, in bytes, for messages not yet started.
  void setMaximumMessageSize(std::uint64_t bytes);

private:
  // Shared with the coroutines that use it, so that dropping the connection while one waits
  // is safe.
  std::shared_ptr<BeastWebSocket> socket_;
  std::optional<std::string> relayProtocolVersion_;
};

class PortableWebSocketTransport : public WebSocketTransport {
public:
  struct Settings {
    // Bounds the upgrade (each of its steps) and the proving ping.
    std::chrono::milliseconds handshakeTimeout{8000};
    // Bounds what close() still sends: the queued messages and the closing handshake.
    std::chrono::milliseconds closeTimeout{30000};
    // Incoming message limit until `setMaximumMessageSize` changes it.
    std::uint64_t maxMessageSize = 16 * 1024 * 1024;
    // Refuse a peer whose "X-Protocol-Version" is missing or older than the minimum relay
    // version; off for local peers, which announce none.
    bool checksRelayVersion = true;
    // PEM certificates trusted besides the system's roots.
    std::string extraTrustedCertificates;
    // What the time limits and pings sleep on; none: the system clock.
    std::shared_ptr<Clock> clock;
  };

  PortableWebSocketTransport();
  explicit PortableWebSocketTransport(Settings settings);

  const Settings &settings() const { return settings_; }

  boost::asio::awaitable<std::shared_ptr<WebSocketConnection>>
  connect(std::string url, WebSocketHeaders headers) override;
  // The same, typed. Fails with `WebSocketHandshakeFailed` (the status of a refused upgrade;
  // 101 when the proving ping went unanswered; no status with the cancellation when the caller
  // was cancelled) or with `ProtocolIncompatibility` (the connection is closed with 1000).
  boost::asio::awaitable<std::shared_ptr<PortableWebSocketConnection>>
  open(std::string url, WebSocketHeaders headers);

private:
  Settings settings_;
};

} // namespace kestro
