#pragma once

// One WebSocket stream of a port preview: the visitor's socket at the relay on one side, a
// WebSocket to the local server on the other. The upgrade goes to 127.0.0.1 (then ::1) with the
// forwarded headers and the visitor's protocols; 101 is answered with `wsaccept` and the
// server's protocol (one that was offered, else the stream is closed), anything else with
// `wsclose` 1011. Then messages pass both ways, one at a time with their text flag, and so do
// close codes (a reserved or invalid one as 1000); a local message over 256 KiB cannot travel in
// one frame and closes both sides with 1009, and more than 16 MiB queued toward the server
// closes the visitor's side with 1011 and cuts the local connection (a closing frame would wait
// behind the backlog). An abrupt end on the local side is a `wsclose` without a code.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

class LocalWebSocketBridge : public std::enable_shared_from_this<LocalWebSocketBridge> {
public:
  static constexpr std::size_t maxMessageBytes = 262'144;
  static constexpr std::size_t maxQueuedBytes = 16'777'216;

  // `target` and `headers` as the forwarder's rules made them for the local server.
  static std::shared_ptr<LocalWebSocketBridge>
  open(Executor executor, int port, std::int64_t id, std::string target,
       std::vector<PreviewHeader> headers, std::vector<std::string> protocols,
       std::shared_ptr<PreviewFrameSink> sink, std::function<void()> onFinished,
       std::shared_ptr<Clock> clock);
  ~LocalWebSocketBridge();

  // A message from the visitor, queued toward the server.
  void deliver(bool text, std::vector<std::uint8_t> payload);
  // The visitor closed: the local socket is closed with that code once the queue has gone out,
  // or after 30 s when the server does not take it.
  void closeFromVisitor(std::optional<int> code, std::optional<std::string> reason);
  // Ends the stream without a word to the visitor: the local socket closes with 1001.
  Awaitable<void> shutdown();

  // The close code passed on for a received one: reserved or invalid codes become 1000.
  static int passableCode(int code);

  struct Impl;

private:
  LocalWebSocketBridge(Executor executor, int port, std::int64_t id,
                       std::shared_ptr<PreviewFrameSink> sink, std::function<void()> onFinished);

  std::shared_ptr<Impl> impl_;
  TaskHandle run_;
};

} // namespace kestro
