#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"

#include "agent_core/previews/PreviewTunnelHandler.hpp"

namespace kestro {

WorkspaceSocket::WorkspaceSocket(std::int64_t id, std::shared_ptr<PreviewFrameSink> sink,
                                 std::function<void()> onClose)
    : id_(id), sink_(std::move(sink)), onClose_(std::move(onClose)) {}

Awaitable<bool> WorkspaceSocket::send(Bytes message) {
  if (isClosed()) {
    co_return false;
  }
  auto sink = sink_;
  auto frame = PreviewTunnelFrame::webSocketMessage(id_, false, std::move(message));
  const bool sent = co_await sink->send(std::move(frame));
  co_return sent;
}

Awaitable<void> WorkspaceSocket::close(std::uint16_t code, std::string reason) {
  std::function<void()> onClose;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      co_return;
    }
    closed_ = true;
    onClose = std::move(onClose_);
  }
  if (onClose) {
    onClose();
  }
  std::optional<std::string> carried;
  if (!reason.empty()) {
    carried = std::move(reason);
  }
  auto sink = sink_;
  auto frame = PreviewTunnelFrame::webSocketClose(id_, static_cast<int>(code), std::move(carried));
  co_await sink->send(std::move(frame));
}

void WorkspaceSocket::markClosed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool WorkspaceSocket::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

} // namespace kestro
