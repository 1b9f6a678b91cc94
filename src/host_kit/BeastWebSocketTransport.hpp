#pragma once

// The daemon's WebSocket client for the relay link, WebSocket peers on this computer and (through
// BeastPreviewTunnelTransport) the preview tunnels. Liveness rests on keep-alive pings sent
// while the connection is idle; `sendPing` only reports whether the connection is still open.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/net/ProxySettings.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

class BeastWebSocket;
class Clock;

class BeastWebSocketConnection : public WebSocketConnection {
public:
  BeastWebSocketConnection(std::unique_ptr<BeastWebSocket> socket,
                           std::optional<std::string> relayProtocolVersion);
  ~BeastWebSocketConnection() override;

  // One whole text message. After close() or the size limit: `WebSocketClosed(1006, "")`; a
  // write error: `WebSocketIOError`.
  boost::asio::awaitable<void> send(std::string text) override;
  // One whole binary message, with the same failures.
  boost::asio::awaitable<void> sendBinary(std::vector<std::uint8_t> bytes);
  // The next whole message, whatever its frame type, decoded as UTF-8 with invalid sequences
  // replaced. Fails with `WebSocketClosed`: the peer's code and reason (1005 for a closing frame
  // without a code), 1009 "message too big" over the limit (the connection is then closed), the
  // code sent back when the peer broke the protocol (1002, or 1007 for text that is not UTF-8),
  // or 1006 after close() or when the connection broke.
  boost::asio::awaitable<std::string> receiveText() override;
  // The next whole message as bytes, with the same failures.
  boost::asio::awaitable<std::vector<std::uint8_t>> receiveBinary();
  // Sends nothing: `WebSocketClosed(1006, "")` once closed here, otherwise success.
  boost::asio::awaitable<void> sendPing() override;
  // Closing frame with code 1000 behind pending sends; returns at once; idempotent.
  void close() noexcept override;
  std::optional<std::string> relayProtocolVersion() const override;

private:
  std::unique_ptr<BeastWebSocket> socket_;
  std::optional<std::string> relayProtocolVersion_;
};

class BeastWebSocketTransport : public WebSocketTransport {
public:
  static constexpr std::chrono::milliseconds defaultHandshakeTimeout{8000};
  static constexpr std::chrono::milliseconds defaultKeepAliveInterval{15000};

  struct Settings {
    // Largest reassembled incoming message. Messages are read in 64 KiB pieces and the limit is
    // tested after each piece that does not end the message, so a returned message may exceed
    // it by less than one piece.
    std::int64_t maxMessageSize = 16 * 1024 * 1024;
    // Compare the peer's "X-Protocol-Version" with the minimum relay version after the upgrade.
    bool checksRelayVersion = true;
    // Limit of each step of the handshake.
    std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout;
    // A ping goes out after this long without incoming data; twice this long without any and
    // the connection counts as broken. Zero: no keep-alive.
    std::chrono::milliseconds keepAliveInterval = defaultKeepAliveInterval;
    // How long a closing handshake may take, ours or the peer's, before the connection is torn
    // down (a peer that closes or breaks the protocol but keeps TCP open included).
    std::chrono::milliseconds closeTimeout{30000};
    // PEM certificates trusted besides the system's roots.
    std::string extraTrustedCertificates;
    // wss follows the system's proxy (a CONNECT tunnel; loopback hosts never): `proxy` when set,
    // else this process's environment. Otherwise every connection is direct.
    bool usesProxy = true;
    std::optional<ProxySettings> proxy;
    // What the handshake limits and keep-alive sleep on; none: the system clock.
    std::shared_ptr<Clock> clock;
  };

  // The relay link: 16 MiB messages, version checked, the system's proxy.
  static Settings relay();
  // WebSocket peers on this computer: 32 MiB messages, no relay version, never a proxy.
  static Settings local();
  // Preview tunnels: 16,842,756-byte messages (16 MiB of payload, 64 KiB of frame header and
  // the 4-byte header length), version checked, the system's proxy.
  static Settings previewTunnel();

  BeastWebSocketTransport();
  explicit BeastWebSocketTransport(Settings settings);

  const Settings &settings() const { return settings_; }

  boost::asio::awaitable<std::shared_ptr<WebSocketConnection>>
  connect(std::string url, WebSocketHeaders headers) override;
  // The same, typed. Fails with `WebSocketHandshakeFailed` (a bad URL or header before any
  // network activity; the status of a refused upgrade without underlying error; the failed
  // step otherwise), with `ProtocolIncompatibility` when the version check refuses the peer
  // (the connection is closed first), or with the cancellation error of a cancelled caller.
  boost::asio::awaitable<std::shared_ptr<BeastWebSocketConnection>> open(std::string url,
                                                                         WebSocketHeaders headers);

private:
  Settings settings_;
};

} // namespace kestro
