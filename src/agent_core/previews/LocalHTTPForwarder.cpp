/*
 * Routes tunnel frames by kind and id into tables that hold the work against the local server. A
 * request collects its body in `pending_`, is checked by `start`, then runs from `exchanges_` or
 * queues in `waiting_`; a WebSocket stream enters `streams_` or is refused. `exchanges_` and
 * `streams_` share one limit on running places, so outside shutdown and destruction whatever
 * removes an entry from either must see that `startWaiting` runs. `pendingBytes_` covers the
 * bodies in `pending_` and `waiting_` together and has to change with both. Callbacks hold weak
 * pointers and check that the table entry is still theirs, because an id can be reused.
 */
#include "agent_core/previews/LocalHTTPForwarder.hpp"

#include <boost/asio/post.hpp>

#include "agent_core/previews/LocalHTTPExchange.hpp"
#include "agent_core/previews/LocalWebSocketBridge.hpp"

namespace kestro {

LocalHTTPForwarder::LocalHTTPForwarder(Executor executor, int port,
                                       std::shared_ptr<PreviewFrameSink> sink, Settings settings)
    : executor_(std::move(executor)), port_(port), sink_(std::move(sink)),
      settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
  settings_.clock = Clock::required(std::move(settings_.clock), "LocalHTTPForwarder");
  // Replaces the pool's default. With 0, `put` drops each socket handed back, so no connection is
  // reused.
  pool_->limit = settings_.maxPooledConnections;
}

// Weak pointers to this object no longer lock here, so late callbacks leave the tables alone.
// Running coroutines hold the exchange and the pool themselves; closing the pool makes it drop a
// socket returned later.
LocalHTTPForwarder::~LocalHTTPForwarder() {
  for (auto &[id, exchange] : exchanges_) {
    exchange->cancel();
  }
  streams_.clear();
  pool_->close();
  tasks_.cancel();
}

// `launch`, `openStream` and `shutdown` need an owning shared_ptr behind this object. The
// constructor is private, which rules out make_shared, hence the plain `new`.
std::shared_ptr<LocalHTTPForwarder>
LocalHTTPForwarder::create(Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink,
                           Settings settings) {
  return std::shared_ptr<LocalHTTPForwarder>(
      new LocalHTTPForwarder(std::move(executor), port, std::move(sink), std::move(settings)));
}

std::size_t LocalHTTPForwarder::connectionsOpened() const { return pool_->opened; }

// Sends from a task of its own, so `receive` does not wait for a slow sink. The task holds the
// sink rather than this object, and the result of the send is ignored.
void LocalHTTPForwarder::sendLater(PreviewTunnelFrame frame) {
  // A peer that floods frames faster than their refusals leave waits on its own time-outs for
  // the ones past the bound, rather than each costing a task here.
  if (*refusalsSending_ >= maxRefusalsSending) {
    return;
  }
  auto sink = sink_;
  auto sent = std::make_shared<RefusalSent>(refusalsSending_);
  auto send = [sink, frame = std::move(frame), sent]() -> Awaitable<void> {
    co_await sink->send(frame);
  };
  tasks_.spawn(executor_, std::move(send), "preview-forwarder-error");
}

// No branch awaits, so a frame is handled in full, with its table iterators, before this coroutine
// returns.
Awaitable<void> LocalHTTPForwarder::receive(PreviewTunnelFrame frame) {
  if (isShutDown_) {
    co_return;
  }
  using Kind = PreviewTunnelFrame::Kind;
  const std::int64_t id = frame.id;
  switch (frame.kind) {
  case Kind::request: {
    // A request that reuses an id replaces whatever ran under it.
    if (auto old = pending_.find(id); old != pending_.end()) {
      pendingBytes_ -= old->second.body.size();
      pending_.erase(old);
    }
    dropWaiting(id);
    if (auto running = exchanges_.find(id); running != exchanges_.end()) {
      running->second->cancel();
      exchanges_.erase(running);
    }
    // Checked after the old work under this id is gone, so a reused id does not count against
    // itself. With 200 bodies arriving and 56 requests waiting, the next request is refused.
    if (pending_.size() + waiting_.size() >= maxWaitingRequests) {
      sendLater(PreviewTunnelFrame::error(id, std::string(tooManyExchanges)));
      // Replacing a running exchange may have freed a place, even though this request is refused.
      startWaiting();
      co_return;
    }
    Pending request{
        id, std::move(frame.method), std::move(frame.path), std::move(frame.headers), {}};
    // Without a body there is no `end` to wait for; an `end` that comes anyway finds nothing in
    // `pending_` and is ignored.
    if (expectsNoBody(request.method, request.headers)) {
      start(std::move(request));
    } else {
      pending_.emplace(id, std::move(request));
    }
    startWaiting();
    co_return;
  }
  case Kind::data: {
    auto found = pending_.find(id);
    if (found == pending_.end()) {
      co_return;
    }
    const std::size_t size = frame.payload.size();
    const bool tooLarge = found->second.body.size() + size > maxRequestBodyBytes;
    const bool overCap = pendingBytes_ + size > maxPendingBodyBytes;
    // Tested before appending, so a body of exactly 16,777,216 bytes still passes. The whole
    // request is dropped: its later data and end frames find no entry, and one refusal is all the
    // peer gets.
    if (tooLarge || overCap) {
      pendingBytes_ -= found->second.body.size();
      pending_.erase(found);
      sendLater(
          PreviewTunnelFrame::error(id, std::string(tooLarge ? bodyTooLarge : tooManyExchanges)));
      co_return;
    }
    auto &body = found->second.body;
    body.insert(body.end(), frame.payload.begin(), frame.payload.end());
    pendingBytes_ += size;
    co_return;
  }
  case Kind::end: {
    auto found = pending_.find(id);
    if (found == pending_.end()) {
      co_return;
    }
    Pending request = std::move(found->second);
    // Taken off before `start`, which adds the bytes again if the request has to queue.
    pendingBytes_ -= request.body.size();
    pending_.erase(found);
    start(std::move(request));
    co_return;
  }
  case Kind::abort: {
    if (auto stream = streams_.find(id); stream != streams_.end()) {
      // The stream stays in `streams_` and keeps its place until its finish callback removes it.
      stream->second->closeFromVisitor(std::nullopt, std::nullopt);
    }
    if (auto found = pending_.find(id); found != pending_.end()) {
      pendingBytes_ -= found->second.body.size();
      pending_.erase(found);
    }
    dropWaiting(id);
    if (auto running = exchanges_.find(id); running != exchanges_.end()) {
      // Keeps the exchange alive past the erase, which drops the table's reference.
      auto exchange = running->second;
      exchanges_.erase(running);
      exchange->cancel();
      startWaiting();
    }
    co_return;
  }
  case Kind::webSocketOpen:
    openStream(std::move(frame));
    co_return;
  case Kind::webSocketMessage:
    if (auto stream = streams_.find(id); stream != streams_.end()) {
      stream->second->deliver(frame.text, std::move(frame.payload));
    }
    co_return;
  case Kind::webSocketClose:
    if (auto stream = streams_.find(id); stream != streams_.end()) {
      stream->second->closeFromVisitor(frame.code, std::move(frame.reason));
    }
    co_return;
  // These kinds travel toward the visitor, so they are ignored when they arrive here.
  case Kind::response:
  case Kind::error:
  case Kind::webSocketAccept:
    co_return;
  }
}

void LocalHTTPForwarder::start(Pending pending) {
  auto request =
      makeURLRequest(pending.method, pending.path, pending.headers, std::move(pending.body), port_);
  if (!request) {
    sendLater(PreviewTunnelFrame::error(pending.id, std::string(badPath)));
    return;
  }
  if (auto problem = requestProblem(pending.headers, *request)) {
    sendLater(PreviewTunnelFrame::error(pending.id, *problem));
    return;
  }
  // A free place is not enough: while others wait, a new request goes behind them and
  // `startWaiting` takes from the front.
  if (!waiting_.empty() || !hasRunningPlace()) {
    // Those that came first go first.
    pendingBytes_ += request->body ? request->body->size() : 0;
    waiting_.push_back({pending.id, std::move(*request)});
    startWaiting();
    return;
  }
  launch(pending.id, std::move(*request));
}

// 60 exchanges and 4 streams fill all 64 places.
bool LocalHTTPForwarder::hasRunningPlace() const {
  return exchanges_.size() + streams_.size() < maxOpenExchanges;
}

void LocalHTTPForwarder::launch(std::int64_t id, LocalRequest request) {
  auto exchange = std::make_shared<Exchange>();
  exchange->id = id;
  // Entered before the coroutine is spawned, so that `exchangeFinished` can find the entry however
  // soon the run ends.
  exchanges_[id] = exchange;
  std::weak_ptr<LocalHTTPForwarder> weak = weak_from_this();
  exchange->task = spawnTask(
      executor_, run(weak, exchange, sink_, pool_, settings_.clock, settings_, std::move(request)),
      "preview-forwarder-exchange");
}

void LocalHTTPForwarder::startWaiting() {
  // Tested again each round because `launch` takes a place. The shutdown test stops calls posted
  // earlier.
  while (!isShutDown_ && !waiting_.empty() && hasRunningPlace()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    pendingBytes_ -= next.request.body ? next.request.body->size() : 0;
    launch(next.id, std::move(next.request));
  }
}

// The first match is enough: `receive` clears an id from `pending_` and `waiting_` before
// accepting a new request under it.
void LocalHTTPForwarder::dropWaiting(std::int64_t id) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->id == id) {
      pendingBytes_ -= it->request.body ? it->request.body->size() : 0;
      waiting_.erase(it);
      return;
    }
  }
}

void LocalHTTPForwarder::openStream(PreviewTunnelFrame frame) {
  const std::int64_t id = frame.id;
  if (streams_.count(id) > 0) {
    // An id in use is a confused peer: the new stream is refused, the old one goes on.
    sendLater(PreviewTunnelFrame::webSocketClose(id, 1011, std::string(badHeaders)));
    return;
  }
  // Unlike a request, a stream does not queue for a place; it is refused at once.
  if (!hasRunningPlace()) {
    sendLater(PreviewTunnelFrame::webSocketClose(id, 1011, std::string(tooManyExchanges)));
    return;
  }
  // The same rules as a request: the upgrade's own fields are made anew on the local side.
  auto request = makeURLRequest("GET", frame.path, frame.headers, {}, port_);
  if (!request) {
    sendLater(PreviewTunnelFrame::webSocketClose(id, 1011, std::string(badPath)));
    return;
  }
  if (auto problem = requestProblem(frame.headers, *request)) {
    sendLater(PreviewTunnelFrame::webSocketClose(id, 1011, *problem));
    return;
  }
  std::weak_ptr<LocalHTTPForwarder> weak = weak_from_this();
  Executor executor = executor_;
  // The callback has to exist before the bridge does, so it shares this holder, filled once `open`
  // returns. The pointer is weak so that the bridge's own callback does not keep it alive.
  auto finished = std::make_shared<std::weak_ptr<LocalWebSocketBridge>>();
  // Leaves the table once the stream has ended (posted: the stream is still unwinding).
  auto onFinished = [weak, executor, id, finished] {
    boost::asio::post(executor, [weak, id, finished] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      auto found = self->streams_.find(id);
      // Comparing the bridge as well as the id protects a newer stream opened under the same id.
      if (found != self->streams_.end() && found->second == finished->lock()) {
        self->streams_.erase(found);
        self->startWaiting();
      }
    });
  };
  auto stream = LocalWebSocketBridge::open(executor_, port_, id, std::move(request->target),
                                           std::move(request->headers), std::move(frame.protocols),
                                           sink_, std::move(onFinished), settings_.clock);
  *finished = stream;
  streams_[id] = std::move(stream);
}

void LocalHTTPForwarder::exchangeFinished(std::int64_t id,
                                          const std::shared_ptr<Exchange> &exchange) {
  auto found = exchanges_.find(id);
  // A cancelled exchange may end after its id was given to a new one; only the entry that is still
  // this exchange is removed.
  if (found != exchanges_.end() && found->second == exchange) {
    exchanges_.erase(found);
    if (!waiting_.empty()) {
      // Posted: this runs while the finished exchange's coroutine is being torn down.
      std::weak_ptr<LocalHTTPForwarder> weak = weak_from_this();
      boost::asio::post(executor_, [weak] {
        if (auto self = weak.lock()) {
          self->startWaiting();
        }
      });
    }
  }
}

Awaitable<void> LocalHTTPForwarder::shutdown() {
  if (isShutDown_) {
    co_return;
  }
  // Set before the first await, so frames arriving meanwhile are ignored and posted `startWaiting`
  // calls launch nothing.
  isShutDown_ = true;
  pending_.clear();
  waiting_.clear();
  pendingBytes_ = 0;
  // The table is emptied before cancelling, so an exchange that ends finds no entry and cannot
  // change the map being walked.
  for (auto &[id, exchange] : std::exchange(exchanges_, {})) {
    exchange->cancel();
  }
  pool_->close();
  // Streams close toward the local server with 1001, all at once: each may take its close
  // time-out with a server that stops reading. The visitor is told nothing.
  auto self = shared_from_this();
  // This local map keeps the bridges alive until their closes are done; destroying one earlier
  // would cut its connection.
  const auto streams = std::exchange(streams_, {});
  std::vector<TaskHandle> closing;
  // All closes are spawned before the first is joined, so the wait is that of the slowest, not the
  // sum.
  for (const auto &[id, stream] : streams) {
    closing.push_back(spawnTask(executor_, stream->shutdown(), "preview-websocket-shutdown"));
  }
  for (const auto &task : closing) {
    co_await task.join();
  }
  co_await tasks_.shutdown();
}

} // namespace kestro
