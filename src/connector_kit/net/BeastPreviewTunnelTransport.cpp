/*
 * Adapts a WebSocket connection to the preview tunnel interface: the connection passes each call
 * on to the one it wraps, using its binary messages for the data, and the transport wraps what its
 * base transport opens.
 */
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"

#include "async/Async.hpp"

namespace kestro {

BeastPreviewTunnelConnection::BeastPreviewTunnelConnection(
    std::shared_ptr<BeastWebSocketConnection> inner)
    : inner_(std::move(inner)) {}

Awaitable<void> BeastPreviewTunnelConnection::send(std::vector<std::uint8_t> bytes) {
  co_await inner_->sendBinary(std::move(bytes));
}

Awaitable<std::vector<std::uint8_t>> BeastPreviewTunnelConnection::receive() {
  co_return co_await inner_->receiveBinary();
}

Awaitable<void> BeastPreviewTunnelConnection::sendPing() { co_await inner_->sendPing(); }

void BeastPreviewTunnelConnection::close() noexcept { inner_->close(); }

namespace {

// Starts from the preview tunnel preset and replaces only the clock, so the preset's other
// settings stay in force.
BeastWebSocketTransport::Settings previewTunnelOn(std::shared_ptr<Clock> clock) {
  BeastWebSocketTransport::Settings settings = BeastWebSocketTransport::previewTunnel();
  settings.clock = std::move(clock);
  return settings;
}

} // namespace

BeastPreviewTunnelTransport::BeastPreviewTunnelTransport(std::shared_ptr<Clock> clock)
    : base_(previewTunnelOn(std::move(clock))) {}

BeastPreviewTunnelTransport::BeastPreviewTunnelTransport(BeastWebSocketTransport::Settings settings)
    : base_(std::move(settings)) {}

Awaitable<std::shared_ptr<PreviewTunnelConnection>>
BeastPreviewTunnelTransport::connect(std::string url, WebSocketHeaders headers) {
  // An exception from `open` leaves here before a wrapper is made, so the caller gets either an
  // opened connection or the error.
  auto inner = co_await base_.open(std::move(url), std::move(headers));
  co_return std::make_shared<BeastPreviewTunnelConnection>(std::move(inner));
}

} // namespace kestro
