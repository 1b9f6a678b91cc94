#include "connectors/dsh/DshWebMux.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace kestro::dsh {

Awaitable<std::optional<JSONValue>> DshWebStream::next() const {
  auto entry = co_await items.next();
  if (!entry) {
    co_return std::nullopt;
  }
  if (auto *error = std::get_if<DshWebError>(&*entry)) {
    throw *error;
  }
  co_return std::get<JSONValue>(std::move(*entry));
}

std::shared_ptr<DshWebMux> DshWebMux::make(Executor executor, DshWebEndpoint endpoint,
                                           CookieFunction cookie,
                                           std::shared_ptr<WebSocketTransport> transport) {
  return std::make_shared<DshWebMux>(std::move(executor), endpoint, std::move(cookie),
                                     std::move(transport));
}

std::shared_ptr<DshWebMux> DshWebMux::make(Executor executor, const DshWebClient &client,
                                           std::shared_ptr<WebSocketTransport> transport) {
  return make(
      std::move(executor), client.endpoint(), [client] { return client.cookieHeader(); },
      std::move(transport));
}

DshWebMux::DshWebMux(Executor executor, DshWebEndpoint endpoint, CookieFunction cookie,
                     std::shared_ptr<WebSocketTransport> transport)
    : executor_(std::move(executor)), endpoint_(endpoint), cookie_(std::move(cookie)),
      transport_(std::move(transport)) {}

Awaitable<void> DshWebMux::attempt(std::weak_ptr<DshWebMux> weak,
                                   std::shared_ptr<WebSocketTransport> transport, std::string url,
                                   WebSocketHeaders headers, std::shared_ptr<Attempt> state) {
  std::shared_ptr<WebSocketConnection> connection;
  try {
    connection = co_await transport->connect(std::move(url), std::move(headers));
  } catch (const WebSocketHandshakeFailed &failure) {
    if (failure.status() == 401 || failure.status() == 403) {
      state->failure = std::make_exception_ptr(DshWebError::unauthorized());
    } else {
      state->failure = std::current_exception();
    }
  } catch (...) {
    state->failure = std::current_exception();
  }
  auto self = weak.lock();
  if (self && self->connecting_ == state) {
    self->connecting_.reset();
  }
  if (state->failure) {
    co_return;
  }
  if (!self || self->closed_) {
    connection->close();
    state->failure = std::make_exception_ptr(DshWebError::disconnected());
    co_return;
  }
  self->connection_ = connection;
  self->tasks_.spawn(self->executor_, readLoop(weak, connection), "dsh mux read loop");
}

Awaitable<void> DshWebMux::connect() {
  auto self = shared_from_this();
  if (closed_) {
    throw DshWebError::disconnected();
  }
  if (connection_) {
    co_return;
  }
  auto state = connecting_;
  if (!state) {
    state = std::make_shared<Attempt>();
    connecting_ = state;
    WebSocketHeaders headers{{"Cookie", cookie_()}};
    state->task = tasks_.spawn(
        executor_, attempt(weak_from_this(), transport_, endpoint_.muxURL(), headers, state),
        "dsh mux connect");
  }
  auto task = state->task;
  co_await task.join();
  if (state->failure) {
    std::rethrow_exception(state->failure);
  }
  if (self->closed_) {
    throw DshWebError::disconnected();
  }
}

Awaitable<void> DshWebMux::readLoop(std::weak_ptr<DshWebMux> weak,
                                    std::shared_ptr<WebSocketConnection> connection) {
  for (;;) {
    std::string text;
    try {
      text = co_await connection->receiveText();
    } catch (...) {
      break;
    }
    auto self = weak.lock();
    if (!self) {
      connection->close();
      co_return;
    }
    self->route(text);
  }
  auto self = weak.lock();
  if (!self || self->closed_ || self->connection_ != connection) {
    connection->close();
    co_return;
  }
  self->closed_ = true;
  self->connection_.reset();
  connection->close();
  self->endAll();
  if (auto handler = self->onClose_) {
    co_await handler();
  }
}

void DshWebMux::endAll() {
  auto streams = std::exchange(streams_, {});
  for (auto &[id, queue] : streams) {
    queue.push(DshWebError::disconnected());
    queue.finish();
  }
}

Awaitable<DshWebStream> DshWebMux::open(std::string endpoint, JSONValue args) {
  auto self = shared_from_this();
  if (!connection_ || closed_) {
    throw DshWebError::disconnected();
  }
  const std::string id = "kestro-" + std::to_string(++nextStream_);
  DshWebStream stream;
  stream.id = id;
  // The consumer giving up (cancelled while waiting, or cancelling) sends the cancel frame; the
  // mux's own ends have already unregistered the id, so for them it changes nothing.
  std::weak_ptr<DshWebMux> weak = self;
  Executor executor = executor_;
  stream.items.setOnTermination([weak, executor, id] {
    boost::asio::post(executor, [weak, id] {
      if (auto mux = weak.lock(); mux && mux->streams_.contains(id)) {
        auto job = [mux, id]() -> Awaitable<void> { co_await mux->cancel(id); };
        mux->tasks_.spawn(mux->executor_, std::move(job), "dsh mux cancel");
      }
    });
  });
  streams_.emplace(id, stream.items);
  JSONValue::Object frame{
      {"type", JSONValue("open")},
      {"streamId", JSONValue(id)},
      {"endpoint", JSONValue(endpoint)},
      {"payload", JSONValue(JSONValue::Object{{"args", std::move(args)}})},
  };
  const std::string text = encodedString(JSONValue(std::move(frame)));
  auto connection = connection_;
  bool sent = true;
  try {
    co_await connection->send(text);
  } catch (...) {
    sent = false;
  }
  if (!sent) {
    if (auto found = streams_.find(id); found != streams_.end()) {
      auto queue = found->second;
      streams_.erase(found);
      queue.push(DshWebError::disconnected());
      queue.finish();
    }
    throw DshWebError::disconnected();
  }
  co_return stream;
}

Awaitable<DshWebStream> DshWebMux::openEvents() {
  return open("$events", JSONValue(JSONValue::Object{}));
}

Awaitable<DshWebStream> DshWebMux::follow(std::string sessionId, std::int64_t maxMessages) {
  JSONValue::Object address{{"kind", JSONValue("session")}, {"sessionId", JSONValue(sessionId)}};
  JSONValue::Object request{{"address", JSONValue(std::move(address))},
                            {"maxMessages", JSONValue(maxMessages)}};
  return open("session/follow", JSONValue(JSONValue::Object{{"request", JSONValue(request)}}));
}

Awaitable<void> DshWebMux::cancel(std::string streamId) {
  auto self = shared_from_this();
  auto found = streams_.find(streamId);
  if (found == streams_.end()) {
    co_return;
  }
  auto queue = found->second;
  streams_.erase(found);
  queue.finish();
  if (!connection_ || closed_) {
    co_return;
  }
  JSONValue::Object frame{{"type", JSONValue("cancel")}, {"streamId", JSONValue(streamId)}};
  const std::string text = encodedString(JSONValue(std::move(frame)));
  auto connection = connection_;
  try {
    co_await connection->send(text);
  } catch (...) {
  }
}

Awaitable<void> DshWebMux::ping() {
  auto self = shared_from_this();
  if (!connection_ || closed_) {
    throw DshWebError::disconnected();
  }
  auto connection = connection_;
  co_await connection->sendPing();
}

void DshWebMux::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (auto connection = std::exchange(connection_, nullptr)) {
    connection->close();
  }
  endAll();
}

Awaitable<void> DshWebMux::shutdown() {
  auto self = shared_from_this();
  close();
  co_await tasks_.shutdown();
}

void DshWebMux::route(const std::string &text) {
  JSONValue frame;
  try {
    frame = decodeJSON(text);
  } catch (...) {
    return;
  }
  const JSONValue *streamId = frame["streamId"];
  if (streamId == nullptr || streamId->stringValue() == nullptr) {
    return;
  }
  auto found = streams_.find(*streamId->stringValue());
  if (found == streams_.end()) {
    return;
  }
  const JSONValue *type = frame["type"];
  if (type == nullptr || type->stringValue() == nullptr) {
    return;
  }
  const std::string &kind = *type->stringValue();
  if (kind == "item") {
    const JSONValue *value = frame["value"];
    found->second.push(value == nullptr ? JSONValue() : *value);
  } else if (kind == "error") {
    std::optional<std::string> code;
    std::string message = "流出错了";
    if (const JSONValue *error = frame["error"]) {
      if (const JSONValue *c = (*error)["code"]; c && c->stringValue()) {
        code = *c->stringValue();
      }
      if (const JSONValue *m = (*error)["message"]; m && m->stringValue()) {
        message = *m->stringValue();
      }
    }
    auto queue = found->second;
    streams_.erase(found);
    queue.push(DshWebError::streamFailed(std::move(code), std::move(message)));
    queue.finish();
  } else if (kind == "end") {
    auto queue = found->second;
    streams_.erase(found);
    queue.finish();
  }
}

} // namespace kestro::dsh
