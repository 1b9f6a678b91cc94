#include "agent_core/previews/LocalHTTPForwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <boost/asio/post.hpp>

#include <deque>

#include "agent_core/previews/LocalWebSocketBridge.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t pieceBytes = PreviewTunnelFrame::maxPayloadBytes;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

} // namespace

// Idle connections to the local server, and a count of those made.
struct LocalHTTPForwarder::Pool {
  std::size_t limit = 16;
  std::size_t opened = 0;
  bool closed = false;
  std::deque<std::unique_ptr<tcp::socket>> idle;

  std::unique_ptr<tcp::socket> take() {
    while (!idle.empty()) {
      auto socket = std::move(idle.back());
      idle.pop_back();
      if (socket->is_open()) {
        return socket;
      }
    }
    return nullptr;
  }
  void put(std::unique_ptr<tcp::socket> socket) {
    if (closed || idle.size() >= limit) {
      return;
    }
    idle.push_back(std::move(socket));
  }
  void close() {
    closed = true;
    for (auto &socket : idle) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    idle.clear();
  }
};

// One forwarded request. Its coroutine owns the socket while it runs; cancelling closes the
// socket, so a pending read or write ends at once and the connection is never reused.
struct LocalHTTPForwarder::Exchange {
  std::int64_t id = 0;
  TaskHandle task;
  bool cancelled = false;
  bool timedOut = false;
  tcp::socket *socket = nullptr;
  // While the local server is being waited on: since when.
  std::optional<SteadyTime> waitingSince;
  SteadyTime deadline{};

  void closeSocket() {
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  void cancel() {
    cancelled = true;
    closeSocket();
    task.cancel();
  }
};

LocalHTTPForwarder::LocalHTTPForwarder(Executor executor, int port,
                                       std::shared_ptr<PreviewFrameSink> sink, Settings settings)
    : executor_(std::move(executor)), port_(port), sink_(std::move(sink)),
      settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
  if (!settings_.clock) {
    settings_.clock = Clock::system();
  }
  pool_->limit = settings_.maxPooledConnections;
}

LocalHTTPForwarder::~LocalHTTPForwarder() {
  for (auto &[id, exchange] : exchanges_) {
    exchange->cancel();
  }
  streams_.clear();
  pool_->close();
}

std::shared_ptr<LocalHTTPForwarder>
LocalHTTPForwarder::create(Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink,
                           Settings settings) {
  return std::shared_ptr<LocalHTTPForwarder>(
      new LocalHTTPForwarder(std::move(executor), port, std::move(sink), std::move(settings)));
}

std::shared_ptr<LocalHTTPForwarder>
LocalHTTPForwarder::create(Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink) {
  return create(std::move(executor), port, std::move(sink), Settings{});
}

std::size_t LocalHTTPForwarder::connectionsOpened() const { return pool_->opened; }

void LocalHTTPForwarder::sendLater(PreviewTunnelFrame frame) {
  auto sink = sink_;
  auto send = [sink, frame = std::move(frame)]() -> Awaitable<void> { co_await sink->send(frame); };
  spawnDetached(executor_, std::move(send), "preview-forwarder-error");
}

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
    if (auto running = exchanges_.find(id); running != exchanges_.end()) {
      running->second->cancel();
      exchanges_.erase(running);
    }
    if (pending_.size() + exchanges_.size() + streams_.size() >= maxOpenExchanges) {
      sendLater(PreviewTunnelFrame::error(id, std::string(tooManyExchanges)));
      co_return;
    }
    Pending request{
        id, std::move(frame.method), std::move(frame.path), std::move(frame.headers), {}};
    if (expectsNoBody(request.method, request.headers)) {
      start(std::move(request));
    } else {
      pending_.emplace(id, std::move(request));
    }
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
    pendingBytes_ -= request.body.size();
    pending_.erase(found);
    start(std::move(request));
    co_return;
  }
  case Kind::abort: {
    if (auto stream = streams_.find(id); stream != streams_.end()) {
      stream->second->closeFromVisitor(std::nullopt, std::nullopt);
    }
    if (auto found = pending_.find(id); found != pending_.end()) {
      pendingBytes_ -= found->second.body.size();
      pending_.erase(found);
    }
    if (auto running = exchanges_.find(id); running != exchanges_.end()) {
      auto exchange = running->second;
      exchanges_.erase(running);
      exchange->cancel();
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
  auto exchange = std::make_shared<Exchange>();
  exchange->id = pending.id;
  exchanges_[pending.id] = exchange;
  std::weak_ptr<LocalHTTPForwarder> weak = weak_from_this();
  exchange->task = spawnTask(
      executor_, run(weak, exchange, sink_, pool_, settings_.clock, settings_, std::move(*request)),
      "preview-forwarder-exchange");
}

void LocalHTTPForwarder::openStream(PreviewTunnelFrame frame) {
  const std::int64_t id = frame.id;
  if (streams_.count(id) > 0) {
    // An id in use is a confused peer: the new stream is refused, the old one goes on.
    sendLater(PreviewTunnelFrame::webSocketClose(id, 1011, std::string(badHeaders)));
    return;
  }
  if (pending_.size() + exchanges_.size() + streams_.size() >= maxOpenExchanges) {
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
  auto finished = std::make_shared<std::weak_ptr<LocalWebSocketBridge>>();
  // Leaves the table once the stream has ended (posted: the stream is still unwinding).
  auto onFinished = [weak, executor, id, finished] {
    boost::asio::post(executor, [weak, id, finished] {
      auto self = weak.lock();
      if (!self) {
        return;
      }
      auto found = self->streams_.find(id);
      if (found != self->streams_.end() && found->second == finished->lock()) {
        self->streams_.erase(found);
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
  if (found != exchanges_.end() && found->second == exchange) {
    exchanges_.erase(found);
  }
}

Awaitable<void> LocalHTTPForwarder::shutdown() {
  if (isShutDown_) {
    co_return;
  }
  isShutDown_ = true;
  pending_.clear();
  pendingBytes_ = 0;
  for (auto &[id, exchange] : std::exchange(exchanges_, {})) {
    exchange->cancel();
  }
  pool_->close();
  // Streams close toward the local server with 1001; the visitor is told nothing.
  auto self = shared_from_this();
  for (auto &[id, stream] : std::exchange(streams_, {})) {
    co_await stream->shutdown();
  }
}

namespace {

struct ExchangeFailed {
  LocalHTTPForwarder::Failure failure;
};

bool isConnectRefusal(const boost::system::error_code &ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable ||
         ec == boost::system::errc::address_not_available ||
         ec == asio::error::address_family_not_supported;
}

std::string serialise(const LocalHTTPForwarder::LocalRequest &request) {
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto &header : request.headers) {
    head += header.name + ": " + header.value + "\r\n";
  }
  if (request.body) {
    head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

} // namespace

Awaitable<void> LocalHTTPForwarder::run(std::weak_ptr<LocalHTTPForwarder> forwarder,
                                        std::shared_ptr<Exchange> exchange,
                                        std::shared_ptr<PreviewFrameSink> sink,
                                        std::shared_ptr<Pool> pool, std::shared_ptr<Clock> clock,
                                        Settings settings, LocalRequest request) {
  const std::int64_t id = exchange->id;
  const int port = [&] {
    auto self = forwarder.lock();
    return self ? self->port_ : 0;
  }();
  auto executor = co_await asio::this_coro::executor;
  exchange->deadline = clock->now() + settings.lifetime;

  // Closes the socket when the local server keeps the exchange waiting too long.
  auto watchdog = [exchange, clock, idle = settings.idleTimeout]() -> Awaitable<void> {
    for (;;) {
      SteadyTime next = exchange->deadline;
      if (exchange->waitingSince) {
        next = std::min(next, *exchange->waitingSince + idle);
      } else {
        next = std::min(next, clock->now() + idle);
      }
      co_await clock->sleepUntil(next);
      const SteadyTime now = clock->now();
      if (now >= exchange->deadline ||
          (exchange->waitingSince && now >= *exchange->waitingSince + idle)) {
        exchange->timedOut = true;
        exchange->closeSocket();
        co_return;
      }
    }
  };
  TaskHandle watch = spawnTask(executor, std::move(watchdog), "preview-forwarder-watchdog");
  struct StopWatch {
    TaskHandle handle;
    ~StopWatch() { handle.cancel(); }
  } stopWatch{watch};

  const std::string head = serialise(request);
  std::unique_ptr<tcp::socket> socket;
  // However the exchange ends (cancellation included): forget the socket before it goes, and
  // leave the forwarder's table unless a newer exchange took the id.
  struct Finish {
    std::weak_ptr<LocalHTTPForwarder> forwarder;
    std::shared_ptr<Exchange> exchange;
    ~Finish() {
      exchange->socket = nullptr;
      if (auto self = forwarder.lock()) {
        self->exchangeFinished(exchange->id, exchange);
      }
    }
  } finish{forwarder, exchange};

  // What went wrong on the local side, unless the exchange was cancelled or timed out.
  auto classify = [&](LocalHTTPForwarder::Failure failure) {
    return exchange->timedOut ? Failure::timedOut : failure;
  };
  auto waitOnServer = [&] { exchange->waitingSince = clock->now(); };
  auto notWaiting = [&] { exchange->waitingSince.reset(); };

  std::optional<Failure> failed;
  try {
    // A kept-alive connection the server has closed meanwhile fails before any answer; the
    // request is then tried once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      socket = attempt == 0 ? pool->take() : nullptr;
      const bool reused = socket != nullptr;
      if (!socket) {
        socket = std::make_unique<tcp::socket>(executor);
        exchange->socket = socket.get();
        waitOnServer();
        const tcp::endpoint v4(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        auto [ec] = co_await socket->async_connect(v4, noThrow);
        if (ec && isConnectRefusal(ec) && !exchange->cancelled && !exchange->timedOut) {
          // Servers on "localhost" may listen on either loopback address.
          socket = std::make_unique<tcp::socket>(executor);
          exchange->socket = socket.get();
          const tcp::endpoint v6(asio::ip::address_v6::loopback(),
                                 static_cast<unsigned short>(port));
          std::tie(ec) = co_await socket->async_connect(v6, noThrow);
        }
        if (exchange->cancelled) {
          co_return;
        }
        if (ec) {
          throw ExchangeFailed{
              classify(isConnectRefusal(ec) ? Failure::cannotConnect : Failure::other)};
        }
        // Each request goes out whole at once, not held back for an acknowledgement.
        boost::system::error_code noDelayError;
        socket->set_option(tcp::no_delay(true), noDelayError);
        ++pool->opened;
      }
      exchange->socket = socket.get();

      std::vector<asio::const_buffer> buffers{asio::buffer(head)};
      if (request.body && !request.body->empty()) {
        buffers.push_back(asio::buffer(*request.body));
      }
      waitOnServer();
      auto [writeError, written] = co_await asio::async_write(*socket, buffers, noThrow);
      if (exchange->cancelled) {
        co_return;
      }
      // Beast reads as much as the buffer has room for: without room set aside here each
      // read would take 512 bytes.
      boost::beast::flat_buffer buffer;
      buffer.reserve(pieceBytes);
      std::optional<http::response_parser<http::buffer_body>> parser;
      boost::system::error_code readError = writeError;
      if (!writeError) {
        // Informational answers come before the real one.
        for (;;) {
          parser.emplace();
          parser->header_limit(64 * 1024);
          parser->body_limit(boost::none);
          if (request.method == "HEAD") {
            parser->skip(true);
          }
          auto [ec, read] = co_await http::async_read_header(*socket, buffer, *parser, noThrow);
          readError = ec;
          if (ec || parser->get().result_int() / 100 != 1 || parser->get().result_int() == 101) {
            break;
          }
        }
      }
      if (exchange->cancelled) {
        co_return;
      }
      if (readError) {
        const bool nothingAnswered = !parser || !parser->got_some();
        const bool lost =
            readError == http::error::end_of_stream || readError == asio::error::eof ||
            readError == asio::error::connection_reset || readError == asio::error::broken_pipe;
        if (reused && nothingAnswered && lost && !exchange->timedOut) {
          continue;
        }
        if (readError == http::error::end_of_stream && nothingAnswered) {
          throw ExchangeFailed{classify(Failure::noResponse)};
        }
        if (lost || readError == http::error::partial_message) {
          throw ExchangeFailed{classify(Failure::connectionLost)};
        }
        if (readError.category() == http::make_error_code(http::error::bad_version).category()) {
          throw ExchangeFailed{classify(Failure::notHTTP)};
        }
        throw ExchangeFailed{classify(Failure::other)};
      }
      notWaiting();
      if (parser->get().result_int() == 101) {
        throw ExchangeFailed{Failure::notHTTP};
      }

      std::vector<PreviewHeader> fields;
      for (const auto &field : parser->get()) {
        fields.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      const int status = static_cast<int>(parser->get().result_int());
      PreviewTunnelFrame response =
          PreviewTunnelFrame::response(id, status, responseHeadersFromFields(fields, port));
      const bool sent = co_await sink->send(std::move(response));
      if (exchange->cancelled) {
        co_return;
      }
      if (!sent) {
        exchange->cancel();
        co_return;
      }

      // The body, one piece at a time: the next is read once the last has gone out.
      std::vector<std::uint8_t> piece(pieceBytes);
      while (!parser->is_done()) {
        std::size_t filled = 0;
        boost::system::error_code ec;
        waitOnServer();
        while (filled == 0 && !parser->is_done()) {
          parser->get().body().data = piece.data();
          parser->get().body().size = piece.size();
          parser->get().body().more = true;
          std::size_t read = 0;
          std::tie(ec, read) = co_await http::async_read_some(*socket, buffer, *parser, noThrow);
          filled = piece.size() - parser->get().body().size;
          if (ec == http::error::need_buffer) {
            ec = {};
          }
          if (ec) {
            break;
          }
        }
        notWaiting();
        if (exchange->cancelled) {
          co_return;
        }
        if (filled > 0) {
          std::vector<std::uint8_t> bytes(piece.begin(),
                                          piece.begin() + static_cast<std::ptrdiff_t>(filled));
          const bool dataSent = co_await sink->send(PreviewTunnelFrame::data(id, std::move(bytes)));
          if (exchange->cancelled) {
            co_return;
          }
          if (!dataSent) {
            exchange->cancel();
            co_return;
          }
        }
        if (ec) {
          const bool lost = ec == http::error::end_of_stream || ec == asio::error::eof ||
                            ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                            ec == http::error::partial_message;
          throw ExchangeFailed{classify(lost ? Failure::connectionLost : Failure::other)};
        }
      }
      const bool keepAlive = parser->get().keep_alive();
      exchange->socket = nullptr;
      if (keepAlive && !exchange->timedOut) {
        pool->put(std::move(socket));
      }
      break;
    }
  } catch (const ExchangeFailed &failure) {
    failed = failure.failure;
  }
  exchange->socket = nullptr;
  if (!exchange->cancelled) {
    if (failed) {
      co_await sink->send(PreviewTunnelFrame::error(id, failureMessage(*failed, port)));
    } else {
      co_await sink->send(PreviewTunnelFrame::end(id));
    }
  }
}

} // namespace kestro
