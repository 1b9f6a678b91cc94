#include "agent_core/workspace/WorkspaceTunnelHandler.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse_query.hpp>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

using Kind = PreviewTunnelFrame::Kind;

std::vector<PreviewHeader> headersFor(std::string_view contentType) {
  return {{"content-type", std::string(contentType)},
          {"cache-control", "no-store"},
          {"x-content-type-options", "nosniff"}};
}

// Sends the data frames of a body and then `end`, stopping at the first refusal.
Awaitable<void> sendBody(std::int64_t id, const Bytes &body, PreviewFrameSink &sink) {
  for (auto &chunk : PreviewTunnelFrame::chunks(body, WorkspaceTunnelHandler::dataFrameBytes)) {
    auto frame = PreviewTunnelFrame::data(id, std::move(chunk));
    const bool sent = co_await sink.send(std::move(frame));
    if (!sent) {
      co_return;
    }
  }
  auto end = PreviewTunnelFrame::end(id);
  co_await sink.send(std::move(end));
}

// Counts one frame the sink has not taken yet, for as long as its task runs.
class Waiting {
public:
  Waiting(std::weak_ptr<WorkspaceTunnelHandler> handler, std::size_t WorkspaceTunnelHandler::*count)
      : handler_(std::move(handler)), count_(count) {}
  Waiting(Waiting &&other) noexcept
      : handler_(std::exchange(other.handler_, {})), count_(other.count_) {}
  Waiting(const Waiting &) = delete;
  Waiting &operator=(const Waiting &) = delete;
  Waiting &operator=(Waiting &&) = delete;
  ~Waiting() {
    if (auto handler = handler_.lock()) {
      --((*handler).*count_);
    }
  }

private:
  std::weak_ptr<WorkspaceTunnelHandler> handler_;
  std::size_t WorkspaceTunnelHandler::*count_;
};

// Shared by a stream's write function and the code after the producer.
struct StreamState {
  std::mutex mutex;
  bool cancelled = false;
  bool failed = false;
};

} // namespace

std::shared_ptr<WorkspaceTunnelHandler> WorkspaceTunnelHandler::create(
    Executor executor, std::shared_ptr<Clock> clock, std::shared_ptr<PreviewFrameSink> sink,
    std::shared_ptr<const WorkspaceRouting> routes, ScreenPort screenPort) {
  return std::shared_ptr<WorkspaceTunnelHandler>(
      new WorkspaceTunnelHandler(std::move(executor), std::move(clock), std::move(sink),
                                 std::move(routes), std::move(screenPort)));
}

WorkspaceTunnelHandler::WorkspaceTunnelHandler(Executor executor, std::shared_ptr<Clock> clock,
                                               std::shared_ptr<PreviewFrameSink> sink,
                                               std::shared_ptr<const WorkspaceRouting> routes,
                                               ScreenPort screenPort)
    : executor_(std::move(executor)),
      clock_(Clock::required(std::move(clock), "WorkspaceTunnelHandler")), sink_(std::move(sink)),
      routes_(std::move(routes)), screenPort_(std::move(screenPort)) {}

std::pair<std::string, std::map<std::string, std::string>>
WorkspaceTunnelHandler::split(const std::string &target) {
  const auto question = target.find('?');
  std::string path = target.substr(0, question);
  if (path.empty()) {
    path = "/";
  }
  std::map<std::string, std::string> query;
  if (question == std::string::npos) {
    return {std::move(path), std::move(query)};
  }
  auto parsed = boost::urls::parse_query(std::string_view(target).substr(question + 1));
  if (!parsed) {
    return {std::move(path), std::move(query)};
  }
  for (auto param : *parsed) {
    std::string name = param.key.decode();
    query[std::move(name)] = param.has_value ? param.value.decode() : std::string();
  }
  return {std::move(path), std::move(query)};
}

std::size_t WorkspaceTunnelHandler::openRequests() const {
  std::size_t count = pending_.size();
  for (const auto &[id, run] : running_) {
    if (!pending_.contains(id)) {
      ++count;
    }
  }
  return count;
}

void WorkspaceTunnelHandler::dropPending(std::int64_t id) {
  if (auto found = pending_.find(id); found != pending_.end()) {
    pendingBytes_ -= found->second.body.size();
    pending_.erase(found);
  }
}

Awaitable<void> WorkspaceTunnelHandler::receive(PreviewTunnelFrame frame) {
  auto self = shared_from_this();
  if (isShutDown_) {
    co_return;
  }
  const std::int64_t id = frame.id;
  switch (frame.kind) {
  case Kind::request: {
    auto [path, query] = split(frame.path);
    std::string method = text::asciiUppercased(frame.method);
    if (routes_->handles(method, path)) {
      const bool known = pending_.contains(id) || running_.contains(id);
      if (!known && openRequests() >= maxOpenRequests) {
        reply(id, 503, "busy");
        co_return;
      }
      dropPending(id);
      pending_[id] = Pending{method, std::move(path), std::move(query), {}};
      if (method == "GET" || method == "HEAD") {
        start(id);
      }
      co_return;
    }
    if (auto forwarder = screenForwarder()) {
      co_await forwarder->receive(std::move(frame));
    } else {
      reply(id, 404, "not found");
    }
    co_return;
  }
  case Kind::data: {
    if (auto found = pending_.find(id); found != pending_.end()) {
      const std::size_t size = frame.payload.size();
      if (found->second.body.size() + size > maxRequestBodyBytes ||
          pendingBytes_ + size > maxPendingBodyBytes) {
        dropPending(id);
        reply(id, 413, "request body too large");
        co_return;
      }
      auto &body = found->second.body;
      body.insert(body.end(), frame.payload.begin(), frame.payload.end());
      pendingBytes_ += size;
      co_return;
    }
    if (running_.contains(id)) {
      co_return;
    }
    co_await forwardToScreen(std::move(frame));
    co_return;
  }
  case Kind::end:
    if (pending_.contains(id)) {
      start(id);
    } else if (!running_.contains(id)) {
      co_await forwardToScreen(std::move(frame));
    }
    co_return;
  case Kind::abort:
    if (pending_.contains(id)) {
      dropPending(id);
    } else if (auto found = running_.find(id); found != running_.end()) {
      auto task = found->second.task;
      running_.erase(found);
      task.cancel();
    } else {
      co_await forwardToScreen(std::move(frame));
    }
    co_return;
  case Kind::webSocketOpen:
    openSocket(std::move(frame));
    co_return;
  case Kind::webSocketMessage:
    if (auto found = sockets_.find(id); found != sockets_.end()) {
      auto handler = found->second;
      handler->receive(std::move(frame.payload), frame.text);
    }
    co_return;
  case Kind::webSocketClose:
    if (auto found = sockets_.find(id); found != sockets_.end()) {
      auto handler = std::move(found->second);
      sockets_.erase(found);
      handler->closed();
    }
    co_return;
  case Kind::response:
  case Kind::error:
  case Kind::webSocketAccept:
    co_return;
  }
}

void WorkspaceTunnelHandler::start(std::int64_t id) {
  auto found = pending_.find(id);
  if (found == pending_.end()) {
    return;
  }
  Pending pending = std::move(found->second);
  pendingBytes_ -= pending.body.size();
  pending_.erase(found);
  if (auto earlier = running_.find(id); earlier != running_.end()) {
    // A newer request on the same id replaces the earlier one.
    earlier->second.task.cancel();
  }
  const std::uint64_t token = ++nextToken_;
  std::weak_ptr<WorkspaceTunnelHandler> weak = weak_from_this();
  auto routes = routes_;
  auto sink = sink_;
  auto executor = executor_;
  auto run = [weak, routes, sink, executor, id, token,
              pending = std::move(pending)]() mutable -> Awaitable<void> {
    WorkspaceHTTPRequest request{std::move(pending.method), std::move(pending.path),
                                 std::move(pending.query), std::move(pending.body)};
    std::exception_ptr failure;
    try {
      auto response = co_await routes->handle(std::move(request));
      co_await send(std::move(response), id, sink);
    } catch (...) {
      failure = std::current_exception();
    }
    // Back on the handler only to clear this run's entry.
    if (auto handler = weak.lock()) {
      handler->finished(id, token);
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
  };
  // Recorded before the task starts: a reply that needs no waiting may finish inside `spawn`.
  running_[id] = Run{token, {}};
  TaskHandle task = tasks_.spawn(executor_, std::move(run), "workspace request");
  if (auto found = running_.find(id); found != running_.end() && found->second.token == token) {
    found->second.task = task;
  }
}

void WorkspaceTunnelHandler::finished(std::int64_t id, std::uint64_t token) {
  if (auto found = running_.find(id); found != running_.end() && found->second.token == token) {
    running_.erase(found);
  }
}

void WorkspaceTunnelHandler::reply(std::int64_t id, int status, std::string text) {
  if (waitingRefusals_ >= maxWaitingRefusals) {
    // The relay has not taken the earlier refusals: it gets no more of them.
    return;
  }
  ++waitingRefusals_;
  Waiting waiting(weak_from_this(), &WorkspaceTunnelHandler::waitingRefusals_);
  auto sink = sink_;
  auto task = [sink, id, status, text = std::move(text),
               waiting = std::move(waiting)]() -> Awaitable<void> {
    auto response = WorkspaceHTTPResponse::text(status, text);
    co_await send(std::move(response), id, sink);
  };
  tasks_.spawn(executor_, std::move(task), "workspace refusal");
}

void WorkspaceTunnelHandler::refuseSocket(std::int64_t id, std::string reason) {
  if (waitingRefusals_ >= maxWaitingRefusals) {
    return;
  }
  ++waitingRefusals_;
  Waiting waiting(weak_from_this(), &WorkspaceTunnelHandler::waitingRefusals_);
  auto sink = sink_;
  auto frame = PreviewTunnelFrame::webSocketClose(id, socketRefusalCode, std::move(reason));
  auto task = [sink, frame = std::move(frame),
               waiting = std::move(waiting)]() mutable -> Awaitable<void> {
    co_await sink->send(std::move(frame));
  };
  tasks_.spawn(executor_, std::move(task), "workspace socket refusal");
}

Awaitable<void> WorkspaceTunnelHandler::send(WorkspaceHTTPResponse response, std::int64_t id,
                                             std::shared_ptr<PreviewFrameSink> sink) {
  // From here on a cancellation is read, not thrown: a reply that has sent its head goes on
  // until a frame is refused.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const bool cancelledBefore = co_await isCancelled();
  if (cancelledBefore) {
    co_return;
  }
  if (auto *json = std::get_if<WorkspaceHTTPResponse::JSON>(&response.value)) {
    auto head = PreviewTunnelFrame::response(id, 200, headersFor("application/json"));
    const bool sent = co_await sink->send(std::move(head));
    if (sent) {
      const Bytes body(json->body.begin(), json->body.end());
      co_await sendBody(id, body, *sink);
    }
    co_return;
  }
  if (auto *text = std::get_if<WorkspaceHTTPResponse::Text>(&response.value)) {
    auto head =
        PreviewTunnelFrame::response(id, text->status, headersFor("text/plain; charset=utf-8"));
    const bool sent = co_await sink->send(std::move(head));
    if (sent) {
      const Bytes body(text->message.begin(), text->message.end());
      co_await sendBody(id, body, *sink);
    }
    co_return;
  }
  auto &stream = std::get<WorkspaceHTTPResponse::Stream>(response.value);
  auto head = PreviewTunnelFrame::response(id, 200, headersFor("application/octet-stream"));
  const bool sent = co_await sink->send(std::move(head));
  if (!sent) {
    co_return;
  }
  auto state = std::make_shared<StreamState>();
  WorkspaceHTTPResponse::Write write = [state, sink, id](Bytes chunk) -> Awaitable<bool> {
    const bool cancelled = co_await isCancelled();
    {
      std::lock_guard lock(state->mutex);
      if (cancelled) {
        state->cancelled = true;
      }
      if (state->cancelled || state->failed) {
        co_return false;
      }
    }
    for (auto &piece : PreviewTunnelFrame::chunks(chunk, dataFrameBytes)) {
      auto frame = PreviewTunnelFrame::data(id, std::move(piece));
      const bool accepted = co_await sink->send(std::move(frame));
      if (!accepted) {
        std::lock_guard lock(state->mutex);
        state->failed = true;
        co_return false;
      }
    }
    co_return true;
  };
  bool threw = false;
  try {
    co_await stream.producer(write);
  } catch (...) {
    threw = true;
  }
  const bool cancelledAfter = co_await isCancelled();
  if (cancelledAfter) {
    co_return;
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled || state->failed) {
      co_return;
    }
  }
  if (threw) {
    auto error = PreviewTunnelFrame::error(id, "workspace stream failed");
    co_await sink->send(std::move(error));
  } else {
    auto end = PreviewTunnelFrame::end(id);
    co_await sink->send(std::move(end));
  }
}

void WorkspaceTunnelHandler::openSocket(PreviewTunnelFrame frame) {
  const std::int64_t id = frame.id;
  auto [path, query] = split(frame.path);
  if (!routes_->handlesSocket(path)) {
    refuseSocket(id, "not supported");
    return;
  }
  // A socket that replaces another under its id still waits for its own accept.
  if ((!sockets_.contains(id) && sockets_.size() >= maxOpenSockets) ||
      waitingAccepts_ >= maxOpenSockets) {
    refuseSocket(id, "busy");
    return;
  }
  std::weak_ptr<WorkspaceTunnelHandler> weak = weak_from_this();
  auto executor = executor_;
  auto socket = std::make_shared<WorkspaceSocket>(id, sink_, [weak, executor, id] {
    boost::asio::post(executor, [weak, id] {
      if (auto handler = weak.lock()) {
        handler->sockets_.erase(id);
      }
    });
  });
  auto handler = routes_->openSocket(path, query, socket);
  if (!handler) {
    socket->markClosed();
    refuseSocket(id, "unavailable");
    return;
  }
  if (auto earlier = sockets_.find(id); earlier != sockets_.end()) {
    auto old = std::move(earlier->second);
    sockets_.erase(earlier);
    old->closed();
  }
  sockets_[id] = handler;
  ++waitingAccepts_;
  Waiting waiting(weak, &WorkspaceTunnelHandler::waitingAccepts_);
  auto sink = sink_;
  auto accept = [weak, sink, handler, id, waiting = std::move(waiting)]() -> Awaitable<void> {
    auto frame = PreviewTunnelFrame::webSocketAccept(id, std::nullopt);
    const bool accepted = co_await sink->send(std::move(frame));
    if (accepted) {
      handler->start();
      co_return;
    }
    handler->closed();
    if (auto self = weak.lock()) {
      if (auto found = self->sockets_.find(id);
          found != self->sockets_.end() && found->second == handler) {
        self->sockets_.erase(found);
      }
    }
  };
  tasks_.spawn(executor_, std::move(accept), "workspace socket accept");
}

std::shared_ptr<LocalHTTPForwarder> WorkspaceTunnelHandler::screenForwarder() {
  const auto port = screenPort_ ? screenPort_() : std::nullopt;
  if (!port) {
    return nullptr;
  }
  if (forwarder_ && forwarderPort_ == port) {
    return forwarder_;
  }
  if (forwarder_) {
    retired_.push_back(std::move(forwarder_));
    while (retired_.size() > retiredForwardersKept) {
      auto oldest = retired_.front();
      retired_.erase(retired_.begin());
      tasks_.spawn(
          executor_, [oldest]() -> Awaitable<void> { co_await oldest->shutdown(); },
          "retired screen forwarder");
    }
  }
  LocalHTTPForwarder::Settings settings;
  settings.clock = clock_;
  forwarder_ = LocalHTTPForwarder::create(executor_, *port, sink_, std::move(settings));
  forwarderPort_ = port;
  return forwarder_;
}

Awaitable<void> WorkspaceTunnelHandler::forwardToScreen(PreviewTunnelFrame frame) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<LocalHTTPForwarder>> targets;
  if (forwarder_) {
    targets.push_back(forwarder_);
  }
  targets.insert(targets.end(), retired_.begin(), retired_.end());
  for (const auto &target : targets) {
    auto copy = frame;
    co_await target->receive(std::move(copy));
  }
}

Awaitable<void> WorkspaceTunnelHandler::shutdown() {
  auto self = shared_from_this();
  if (isShutDown_) {
    co_return;
  }
  isShutDown_ = true;
  pending_.clear();
  pendingBytes_ = 0;
  for (auto &[id, run] : std::exchange(running_, {})) {
    run.task.cancel();
  }
  for (auto &[id, handler] : std::exchange(sockets_, {})) {
    handler->closed();
  }
  co_await tasks_.shutdown();
  if (auto forwarder = std::exchange(forwarder_, nullptr)) {
    co_await forwarder->shutdown();
  }
  for (auto &retired : std::exchange(retired_, {})) {
    co_await retired->shutdown();
  }
}

} // namespace kestro
