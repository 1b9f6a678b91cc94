#pragma once

// The one WebSocket of a harness web service ("/api/remote.mux") carrying many logical streams:
// the `$events` stream and one `session/follow` stream per followed session. The mux connects
// with a fresh signed cookie, numbers the streams it opens, routes each received frame to its
// stream, sends cancel frames and pings, and ends every stream when the connection goes away.
// Lives on the main context, held by shared_ptr; a closed mux stays closed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/dsh/DshWebClient.hpp"

namespace kestro::dsh {

// An item of a stream, or the error that ended it.
using DshStreamEntry = std::variant<JSONValue, DshWebError>;

struct DshWebStream {
  std::string id;
  AsyncQueue<DshStreamEntry> items = AsyncQueue<DshStreamEntry>::unbounded();

  // The next item; none at a normal end; throws the DshWebError that ended the stream.
  // Cancelling the waiting coroutine cancels the stream, which sends its cancel frame.
  Awaitable<std::optional<JSONValue>> next() const;
  // The consumer stops; the mux sends the cancel frame.
  void cancel() const { items.cancel(); }
};

// Hands each item of `stream` to `handle(owner, item)` while `weak` still names its owner,
// looked at again after every wait: true at the stream's normal end, false once the owner is
// gone. What the stream or `handle` throws goes on.
template <class Owner, class Handle>
Awaitable<bool> forEachWhileAlive(const DshWebStream &stream, std::weak_ptr<Owner> weak,
                                  Handle &handle) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      co_return true;
    }
    auto owner = weak.lock();
    if (!owner) {
      co_return false;
    }
    co_await handle(owner, std::move(*item));
  }
}

class DshWebMux : public std::enable_shared_from_this<DshWebMux> {
public:
  using CookieFunction = std::function<std::string()>;
  using CloseHandler = std::function<Awaitable<void>()>;

  static std::shared_ptr<DshWebMux> make(Executor executor, DshWebEndpoint endpoint,
                                         CookieFunction cookie,
                                         std::shared_ptr<WebSocketTransport> transport);
  // On the client's endpoint, each connect with the client's fresh cookie.
  static std::shared_ptr<DshWebMux> make(Executor executor, const DshWebClient &client,
                                         std::shared_ptr<WebSocketTransport> transport);

  DshWebMux(Executor executor, DshWebEndpoint endpoint, CookieFunction cookie,
            std::shared_ptr<WebSocketTransport> transport);
  DshWebMux(const DshWebMux &) = delete;
  DshWebMux &operator=(const DshWebMux &) = delete;

  const DshWebEndpoint &endpoint() const { return endpoint_; }
  bool isConnected() const { return connection_ != nullptr && !closed_; }
  bool isClosed() const { return closed_; }
  // Called once when the connection is lost (not after `close()`).
  void setOnClose(CloseHandler handler) { onClose_ = std::move(handler); }

  // Opens the WebSocket, or joins the attempt in progress. A 401 or 403 refusal fails as
  // `unauthorized`; a closed mux as `disconnected`; other failures pass through.
  Awaitable<void> connect();
  Awaitable<DshWebStream> open(std::string endpoint, JSONValue args);
  Awaitable<DshWebStream> openEvents();
  Awaitable<DshWebStream> follow(std::string sessionId, std::int64_t maxMessages);
  // Ends a stream from this side; never fails.
  Awaitable<void> cancel(std::string streamId);
  Awaitable<void> ping();
  // Ends everything from this side, without the close handler or cancel frames.
  void close();
  // One received text frame.
  void route(const std::string &text);
  // Closes and waits for the mux's own coroutines.
  Awaitable<void> shutdown();

private:
  struct Attempt {
    TaskHandle task;
    std::exception_ptr failure;
  };

  static Awaitable<void> attempt(std::weak_ptr<DshWebMux> weak,
                                 std::shared_ptr<WebSocketTransport> transport, std::string url,
                                 WebSocketHeaders headers, std::shared_ptr<Attempt> state);
  static Awaitable<void> readLoop(std::weak_ptr<DshWebMux> weak,
                                  std::shared_ptr<WebSocketConnection> connection);
  void endAll();

  Executor executor_;
  DshWebEndpoint endpoint_;
  CookieFunction cookie_;
  std::shared_ptr<WebSocketTransport> transport_;
  std::shared_ptr<WebSocketConnection> connection_;
  std::shared_ptr<Attempt> connecting_;
  std::map<std::string, AsyncQueue<DshStreamEntry>> streams_;
  std::int64_t nextStream_ = 0;
  bool closed_ = false;
  CloseHandler onClose_;
  TaskScope tasks_;
};

} // namespace kestro::dsh
