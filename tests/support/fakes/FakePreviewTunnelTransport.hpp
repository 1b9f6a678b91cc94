/*
 * Carries byte messages over a fake WebSocket that speaks text. A connect goes through `base`, and
 * the connection it yields is wrapped so that sends turn bytes into a string and receives turn the
 * string back. The test plays the far end on `base` and its connections, using `bytesAsText` for
 * what it delivers.
 */
#pragma once

// A preview tunnel transport played by the test: FakeWebSocketTransport's script and
// connections, with messages carried as bytes.
//
//   auto transport = std::make_shared<FakePreviewTunnelTransport>(clock);
//   auto connection = transport->base.acceptNext();
//   connection->deliver(bytesAsText(PreviewTunnelFrame::end(1).encoded()));

#include <memory>
#include <string>
#include <vector>

#include "connector_kit/net/PreviewTunnelTransport.hpp"
#include "support/fakes/FakeWebSocketTransport.hpp"

namespace kestro::testing {

// Copies byte for byte with no UTF-8 check, and a zero byte does not end the text: {0x00, 0xFF}
// becomes a string of length 2.
inline std::string bytesAsText(const std::vector<std::uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class FakePreviewTunnelConnection : public PreviewTunnelConnection {
public:
  explicit FakePreviewTunnelConnection(std::shared_ptr<WebSocketConnection> inner)
      : inner_(std::move(inner)) {}

  Awaitable<void> send(std::vector<std::uint8_t> bytes) override {
    std::string text(bytes.begin(), bytes.end());
    co_await inner_->send(std::move(text));
  }
  Awaitable<std::vector<std::uint8_t>> receive() override {
    const std::string text = co_await inner_->receiveText();
    co_return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  Awaitable<void> sendPing() override { co_await inner_->sendPing(); }
  void close() noexcept override { inner_->close(); }

private:
  std::shared_ptr<WebSocketConnection> inner_;
};

class FakePreviewTunnelTransport : public PreviewTunnelTransport {
public:
  explicit FakePreviewTunnelTransport(std::shared_ptr<Clock> clock = nullptr)
      : base(std::move(clock)) {}

  Awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(std::string url,
                                                              WebSocketHeaders headers) override {
    // Nothing is caught here, so a failure thrown by `base` reaches the caller and no wrapper is
    // made.
    auto inner = co_await base.connect(std::move(url), std::move(headers));
    co_return std::make_shared<FakePreviewTunnelConnection>(std::move(inner));
  }

  FakeWebSocketTransport base;
};

} // namespace kestro::testing
