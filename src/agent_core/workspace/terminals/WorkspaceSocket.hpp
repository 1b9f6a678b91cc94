#pragma once

// A WebSocket the phone opened through the workspace tunnel: `WorkspaceSocket` is the
// computer's sending side, `WorkspaceSocketHandler` the receiving side that the route table
// makes for it (a terminal attachment).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/Async.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

class PreviewFrameSink;

// Told what the phone does with the socket. The tunnel handler calls `receive` and `closed` on
// the main context, synchronously, so neither may block; `start` comes from a task once the
// socket was accepted towards the phone.
class WorkspaceSocketHandler {
public:
  virtual ~WorkspaceSocketHandler() = default;
  // The socket was accepted; the handler may begin to send.
  virtual void start() = 0;
  // One message from the phone and whether it was a text message.
  virtual void receive(Bytes message, bool text) = 0;
  // The phone closed the socket or the tunnel went away; the handler stops.
  virtual void closed() = 0;
};

class WorkspaceSocket {
public:
  // `onClose` runs once, when the computer closes the socket.
  WorkspaceSocket(std::int64_t id, std::shared_ptr<PreviewFrameSink> sink,
                  std::function<void()> onClose);

  std::int64_t id() const { return id_; }

  // Sends one binary message on the main context: whether the tunnel took it; false without
  // sending once the socket is closed. Never throws.
  Awaitable<bool> send(Bytes message);
  // The first call marks the socket closed, runs `onClose` and sends the close frame (without
  // a reason when `reason` is empty); later calls do nothing. Never throws.
  Awaitable<void> close(std::uint16_t code, std::string reason);
  // Marks the socket closed without a close frame and without `onClose`: the phone side has
  // gone. Any thread.
  void markClosed();
  bool isClosed() const;

private:
  std::int64_t id_;
  std::shared_ptr<PreviewFrameSink> sink_;
  std::function<void()> onClose_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

} // namespace kestro
