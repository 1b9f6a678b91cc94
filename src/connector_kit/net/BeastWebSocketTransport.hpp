#pragma once

// The WebSocket transport of every component (relay link, WebSocket peers on this computer,
// preview tunnels, the simulators), over the Beast WebSocket core. Its settings choose how the
// connection proves itself alive: keep-alive pings every interval, each answered within the next
// (`sendPing` then only reports whether it is still open), or real pings answered within a bound,
// one of which proves a new connection before it is handed out.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/net/BeastWebSocket.hpp"
#include "connector_kit/net/ProxySettings.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

class Clock;

class BeastWebSocketConnection : public WebSocketConnection {
public:
  // Takes over an open socket; `relayProtocolVersion` is what the connection reports.
  // `pingTimeout` bounds the pong of `sendPing`; none: `sendPing` sends nothing. With
  // `failuresAsClose` a broken connection reads as `WebSocketClosed`.
  // `keepAliveInterval` is the socket's own (zero: none).
  BeastWebSocketConnection(std::unique_ptr<BeastWebSocket> socket,
                           std::optional<std::string> relayProtocolVersion,
                           std::optional<std::chrono::milliseconds> pingTimeout = std::nullopt,
                           bool failuresAsClose = true,
                           std::chrono::milliseconds keepAliveInterval = {});
  ~BeastWebSocketConnection() override;

  // One whole text message. After close() or the size limit: `WebSocketClosed(1006, "")`; a
  // write error: `WebSocketIOError`.
  boost::asio::awaitable<void> send(std::string text) override;
  // One whole binary message, with the same failures.
  boost::asio::awaitable<void> sendBinary(std::vector<std::uint8_t> bytes);
  // The next whole message: a text one as it came, a binary one decoded as UTF-8 with invalid
  // sequences replaced. Fails with `WebSocketClosed`: the peer's code and reason (1005 for a
  // closing frame without a code), 1009 "message too big" over the limit (the connection is then
  // closed), or 1006 after close(). When the connection broke: with failures read as a close,
  // the code sent back when the peer broke the protocol (1002, or 1007 for text that is not
  // UTF-8) or 1006; otherwise the `WebSocketIOError`.
  boost::asio::awaitable<std::string> receiveText() override;
  // The next whole message as bytes, with the same failures.
  boost::asio::awaitable<std::vector<std::uint8_t>> receiveBinary();
  // `WebSocketClosed(1006, "")` once closed here. Otherwise, with a ping time-out, a ping
  // answered within it (else the connection is dropped and the ping fails); without one,
  // success.
  boost::asio::awaitable<void> sendPing() override;
  // A ping answered within `timeout`; on failure the connection is dropped without a closing
  // frame and the failure passes on.
  boost::asio::awaitable<void> ping(std::chrono::milliseconds timeout);
  // Closing frame with code 1000 behind pending sends; returns at once; idempotent.
  void close() noexcept override;
  std::optional<std::string> relayProtocolVersion() const override;
  // Limit of incoming messages, in bytes, for messages not yet started.
  void setMaximumMessageSize(std::uint64_t bytes);
  // What the keep-alive and the pings show a dead connection within (`deathShownWithin` of the
  // settings).
  std::optional<std::chrono::milliseconds>
  deathShownWithin(std::chrono::milliseconds pingInterval) const override;

private:
  // Shared with the coroutines that use it, so that dropping the connection while one waits
  // is safe.
  std::shared_ptr<BeastWebSocket> socket_;
  std::optional<std::string> relayProtocolVersion_;
  std::optional<std::chrono::milliseconds> pingTimeout_;
  bool failuresAsClose_;
  std::chrono::milliseconds keepAliveInterval_;
};

class BeastWebSocketTransport : public WebSocketTransport {
public:
  static constexpr std::chrono::milliseconds defaultHandshakeTimeout{8000};
  static constexpr std::chrono::milliseconds defaultKeepAliveInterval{15000};

  // The defaults prove each connection with a ping and answer `sendPing` with real pings, hold
  // whole messages to 16 MiB, check the relay version and never use a proxy.
  struct Settings {
    // Largest reassembled incoming message, until `setMaximumMessageSize` changes it.
    std::uint64_t maxMessageSize = 16 * 1024 * 1024;
    // How the limit is held (see BeastWebSocketOptions).
    BeastWebSocketOptions::SizeRule sizeRule = BeastWebSocketOptions::SizeRule::wholeMessage;
    // Refuse a peer whose "X-Protocol-Version" is missing or older than the minimum relay
    // version after the upgrade; off for local peers, which announce none.
    bool checksRelayVersion = true;
    // Limit of each step of the handshake, and of the ping that proves a new connection.
    std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout;
    // How long a closing handshake may take, ours or the peer's, before the connection is torn
    // down (a peer that closes or breaks the protocol but keeps TCP open included).
    std::chrono::milliseconds closeTimeout{30000};
    // A ping goes out once this long has passed since the peer last answered one; twice this
    // long without an answer, whatever else arrives, and the connection counts as broken. Zero:
    // no keep-alive.
    std::chrono::milliseconds keepAliveInterval{0};
    // When set, a new connection is proven by a ping before open() returns (no pong: the
    // upgrade fails with status 101) and `sendPing` waits this long for its pong. None: no
    // proving ping, and `sendPing` only reports whether the connection is open.
    std::optional<std::chrono::milliseconds> pingTimeout = std::chrono::milliseconds(8000);
    // A connection that broke reads as `WebSocketClosed` (1006, or the code sent back for a
    // broken protocol) instead of `WebSocketIOError`.
    bool failuresAsClose = false;
    // A cancelled open() fails as `WebSocketHandshakeFailed` without status carrying the
    // cancellation, instead of with the cancellation itself.
    bool cancellationAsHandshakeFailure = true;
    // PEM certificates trusted besides the system's roots.
    std::string extraTrustedCertificates;
    // wss follows the system's proxy (a CONNECT tunnel; loopback hosts never): `proxy` when set,
    // else this process's environment. Otherwise every connection is direct.
    bool usesProxy = false;
    std::optional<ProxySettings> proxy;
    // Required: what the time limits, keep-alive and pings sleep on.
    std::shared_ptr<Clock> clock;
  };

  // How long a connection of these settings that died may still read as open, with `sendPing`
  // every `pingInterval`: a keep-alive ends one that answered no ping for two intervals (and a
  // second more for the end to reach its reader), a ping with a time-out fails within the
  // interval and the time-out; the earlier of the two. None without either.
  static std::optional<std::chrono::milliseconds>
  deathShownWithin(std::chrono::milliseconds keepAliveInterval,
                   std::optional<std::chrono::milliseconds> pingTimeout,
                   std::chrono::milliseconds pingInterval);
  static std::optional<std::chrono::milliseconds>
  deathShownWithin(const Settings &settings, std::chrono::milliseconds pingInterval) {
    return deathShownWithin(settings.keepAliveInterval, settings.pingTimeout, pingInterval);
  }

  // The daemon's relay link: 16 MiB messages tested before the final piece, version checked,
  // keep-alive every 15 s, broken connections read as closes, the system's proxy.
  static Settings relay();
  // The daemon's WebSocket peers on this computer: as the relay link with 32 MiB messages, no
  // relay version and never a proxy.
  static Settings local();
  // Preview tunnels: as the relay link with 16,842,756-byte messages (16 MiB of payload, 64 KiB
  // of frame header and the 4-byte header length).
  static Settings previewTunnel();

  // The default settings on `clock`.
  explicit BeastWebSocketTransport(std::shared_ptr<Clock> clock);
  // Throws std::invalid_argument when the settings name no clock.
  explicit BeastWebSocketTransport(Settings settings);

  const Settings &settings() const { return settings_; }

  boost::asio::awaitable<std::shared_ptr<WebSocketConnection>>
  connect(std::string url, WebSocketHeaders headers) override;
  // The same, typed. Fails with `WebSocketHandshakeFailed` (a bad URL or header before any
  // network activity; the status of a refused upgrade without underlying error; 101 when the
  // proving ping went unanswered; the failed step otherwise), with `ProtocolIncompatibility`
  // when the version check refuses the peer (the connection is closed first), or, for a
  // cancelled caller, as `cancellationAsHandshakeFailure` says.
  boost::asio::awaitable<std::shared_ptr<BeastWebSocketConnection>> open(std::string url,
                                                                         WebSocketHeaders headers);

private:
  Settings settings_;
};

} // namespace kestro
