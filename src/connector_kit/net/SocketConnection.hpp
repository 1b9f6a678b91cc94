#pragma once

// One accepted connection of the loopback HTTP server: chunked reads, one final response with
// a send time limit, a watch that abandons a held request when the client goes away, and an
// orderly or hard close. Used on the server's executor only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/HookTransport.hpp"

namespace kestro {

class SocketConnection final : public HookTransport,
                               public std::enable_shared_from_this<SocketConnection> {
public:
  // `onReceived` learns the size of every read, the discarded ones included.
  SocketConnection(boost::asio::ip::tcp::socket socket, std::function<void()> onCancel,
                   std::shared_ptr<Clock> clock,
                   std::function<void(std::size_t)> onReceived = nullptr);

  // Chunks of at most 65,536 bytes, never complete: the end shows as none. After `cancel`
  // every call fails with ECONNABORTED; after the end of the stream it returns none again.
  Awaitable<std::optional<ReceivedChunk>> receiveChunk() override;
  // Writes within 30 seconds, then shuts the sending direction. Writes nothing once
  // cancelled; a failed or late write is not reported.
  Awaitable<void> sendFinal(std::string bytes) override;
  // Reads and discards until the client ends its side or the connection fails, and then
  // abandons the hold (which does nothing once it is settled).
  void watchForDisconnect(std::shared_ptr<HookHold> hold) override;
  // Orderly close once the response is out and the client is still there: reads and discards
  // for up to a second so the client sees the whole response, then closes. Otherwise closes
  // at once. Runs the cancel callback first, once.
  void cancel() override;

  bool isOpen() const { return open_; }
  bool isClosed() const { return handleClosed_; }

private:
  static Awaitable<void> discardLoop(std::shared_ptr<SocketConnection> self);
  void startReader();
  void closeHandle();

  boost::asio::ip::tcp::socket socket_;
  std::function<void()> onCancel_;
  std::shared_ptr<Clock> clock_;
  std::function<void(std::size_t)> onReceived_;
  bool open_ = true;
  bool writeShut_ = false;
  bool peerClosed_ = false;
  bool handleClosed_ = false;
  bool draining_ = false;
  bool readerRunning_ = false;
  std::shared_ptr<HookHold> watched_;
  TaskHandle drainDeadline_;
  // The discarding reader; cancelled when the handle closes.
  TaskScope loops_;
};

} // namespace kestro
