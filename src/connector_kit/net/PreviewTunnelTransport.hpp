#pragma once

// The binary WebSocket of one preview tunnel to the relay. Every transport provides: a refused
// upgrade throws `WebSocketHandshakeFailed` with the HTTP status; a close by the relay makes
// `receive` throw `WebSocketClosed` with its code and reason; messages up to 16,842,756 bytes
// arrive whole; each `send` is one binary message; `send` and `sendPing` may run while a
// `receive` waits; `close` may be called at any time and more than once and makes a pending
// `receive` fail.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro {

class PreviewTunnelConnection {
public:
  virtual ~PreviewTunnelConnection() = default;

  // Sends the bytes as one binary message.
  virtual boost::asio::awaitable<void> send(std::vector<std::uint8_t> bytes) = 0;
  // The next whole message as bytes.
  virtual boost::asio::awaitable<std::vector<std::uint8_t>> receive() = 0;
  virtual boost::asio::awaitable<void> sendPing() = 0;
  virtual void close() noexcept = 0;
};

class PreviewTunnelTransport {
public:
  virtual ~PreviewTunnelTransport() = default;

  virtual boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>>
  connect(std::string url, WebSocketHeaders headers) = 0;
};

} // namespace kestro
