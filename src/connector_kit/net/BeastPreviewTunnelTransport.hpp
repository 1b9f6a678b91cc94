#pragma once

// Preview tunnels over the daemon's WebSocket client: binary messages up to 16,842,756 bytes,
// the relay version checked, liveness on keep-alive pings.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connector_kit/net/PreviewTunnelTransport.hpp"

namespace kestro {

class BeastPreviewTunnelConnection : public PreviewTunnelConnection {
public:
  explicit BeastPreviewTunnelConnection(std::shared_ptr<BeastWebSocketConnection> inner);

  boost::asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override;
  // The next whole message as bytes (a text message gives its UTF-8 bytes).
  boost::asio::awaitable<std::vector<std::uint8_t>> receive() override;
  // Sends nothing; fails with `WebSocketClosed(1006, "")` once closed here.
  boost::asio::awaitable<void> sendPing() override;
  void close() noexcept override;

private:
  std::shared_ptr<BeastWebSocketConnection> inner_;
};

class BeastPreviewTunnelTransport : public PreviewTunnelTransport {
public:
  // `BeastWebSocketTransport::previewTunnel()` settings on `clock`.
  explicit BeastPreviewTunnelTransport(std::shared_ptr<Clock> clock);
  explicit BeastPreviewTunnelTransport(BeastWebSocketTransport::Settings settings);

  boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>>
  connect(std::string url, WebSocketHeaders headers) override;

private:
  BeastWebSocketTransport base_;
};

} // namespace kestro
