#pragma once

// The one WebSocket client of the host, over Boost.Beast with TLS through OpenSSL. The
// transports of the relay, local gateways and preview tunnels are thin layers over it that add
// their own rules (version checks, close-code mapping, pings). Beast stays in the source file.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "connector_kit/net/ProxySettings.hpp"
#include "connector_kit/net/URLTarget.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

class Clock;

namespace beast_detail {
struct Taken;
} // namespace beast_detail

struct BeastWebSocketOptions {
  // How the size of an incoming message is held to `maxMessageSize`. Messages are read in
  // pieces of at most 64 KiB: `wholeMessage` refuses any message longer than the limit;
  // `beforeFinalPiece` tests only after pieces that do not end the message, so a returned
  // message can exceed the limit by less than one piece.
  enum class SizeRule { wholeMessage, beforeFinalPiece };

  std::uint64_t maxMessageSize = 16 * 1024 * 1024;
  SizeRule sizeRule = SizeRule::wholeMessage;
  // Limit of each step of the opening handshake (resolve, connect, TLS, upgrade) and of the
  // closing handshake.
  std::chrono::milliseconds handshakeTimeout{8000};
  // After close(), how long the messages still queued and the closing handshake may take before
  // the connection is torn down (a peer that stops reading would otherwise hold them for ever);
  // after the peer's closing frame or a protocol violation, how long the peer may keep TCP open.
  std::chrono::milliseconds closeTimeout{30000};
  // When non-zero, a ping goes out once this long has passed since the peer last answered one,
  // and the connection counts as dead (receive fails) after twice this long without an answer,
  // whatever else the peer sends meanwhile.
  std::chrono::milliseconds keepAliveInterval{0};
  // Sent as "User-Agent"; empty sends the host's own ("kestro/<version>").
  std::string userAgent;
  // PEM certificates trusted in addition to the system's roots (self-hosted relays, tests).
  std::string extraTrustedCertificates;
  // wss goes through the system's proxy: `proxy` when set, else this process's environment.
  // Loopback hosts are never proxied, and plain ws never is.
  bool usesProxy = false;
  std::optional<ProxySettings> proxy;
  // Required: what every time limit above, ping time-outs and keep-alive sleep on. The socket
  // operations themselves run in real time.
  std::shared_ptr<Clock> clock;
};

// An open WebSocket. Operations may be awaited from any executor; the connection's state lives
// on a strand of the executor that connected it. Dropping the object tears the connection down
// without a closing frame, unless close() was called, which then still runs to its end.
class BeastWebSocket {
public:
  struct Message {
    std::string bytes;
    bool text = false;
  };

  // Resolves, connects (through a CONNECT tunnel of the proxy, when one applies), runs TLS for
  // wss (system roots, SNI, host-name verification) and upgrades. Plain ws is allowed only to
  // loopback hosts. The header named "Host" (any letter case) is not sent. Throws
  // `WebSocketHandshakeFailed`: with the HTTP status when the server answered, otherwise with the
  // error that ended the attempt (a bad URL or header is refused as `InvalidWebSocketRequest`
  // before any network activity; a refusing proxy gives no status and a `ProxyTunnelError`, an
  // unusable proxy setting a `ProxySettingError`). Cancellation of the caller ends the attempt at
  // once and throws `boost::system::system_error` (operation aborted).
  static boost::asio::awaitable<std::unique_ptr<BeastWebSocket>>
  connect(std::string url, WebSocketHeaders headers, BeastWebSocketOptions options);
  // The same to a target given apart (a local server reached at an address with a Host header
  // of its own, a request target taken as it is). Plain ws still goes to loopback hosts only.
  static boost::asio::awaitable<std::unique_ptr<BeastWebSocket>>
  connect(URLTarget target, WebSocketHeaders headers, BeastWebSocketOptions options);

  ~BeastWebSocket();
  BeastWebSocket(const BeastWebSocket &) = delete;
  BeastWebSocket &operator=(const BeastWebSocket &) = delete;

  // The raw "X-Protocol-Version" value of the upgrade response, absent when there was none.
  const std::optional<std::string> &protocolVersion() const;
  // The "Sec-WebSocket-Protocol" the server chose, absent when it chose none.
  const std::optional<std::string> &subprotocol() const;

  // Queues one message behind earlier sends and waits until it is written. After close() or a
  // local limit: `WebSocketClosed(1006, "")`; a write error: `WebSocketIOError`.
  boost::asio::awaitable<void> send(std::string bytes, bool text);

  // The next whole message. Fails with `WebSocketClosed` carrying the peer's code and reason
  // (1005 when its close frame had no code), 1009 "message too big" over the size limit (the
  // connection is then closed), 1006 once closed here; other failures are `WebSocketIOError`,
  // a broken protocol with Beast's error for it. After the peer's closing frame or a protocol
  // violation the connection ends within the close time-out even if the peer keeps TCP open.
  boost::asio::awaitable<Message> receive();

  // Sends a ping and waits for a pong (any pong) within the time-out (on the options' clock);
  // `WebSocketIOError` with `std::errc::timed_out` when none comes. Does not close the
  // connection itself.
  boost::asio::awaitable<void> ping(std::chrono::milliseconds timeout);

  // Sends a closing frame with code 1000 after every message already queued, then tears the
  // connection down. Returns at once; later calls do nothing. Any thread.
  void close() noexcept;
  // The same with the given code and reason (at most 123 bytes of UTF-8); no code sends a
  // closing frame without one.
  void closeWith(std::optional<int> code, std::string reason) noexcept;
  // Tears the connection down at once, without a closing frame. Any thread.
  void abort() noexcept;
  // True once close(), abort() or the size limit ended the connection here.
  bool isClosed() const noexcept;

  // Changes the incoming message limit for messages not yet started.
  void setMaxMessageSize(std::uint64_t bytes);

  // For the error of a receive that failed because the peer broke the protocol: the close code
  // this side sent for it (1007 for text that is not UTF-8, otherwise 1002). None for any other
  // error.
  static std::optional<int> protocolCloseCode(const std::error_code &code);

  class Session;

private:
  explicit BeastWebSocket(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session_;
  // Messages taken from the session in one hop and not yet received: a burst costs one hop to
  // the session's strand, not one a message.
  std::shared_ptr<beast_detail::Taken> taken_;
};

} // namespace kestro
