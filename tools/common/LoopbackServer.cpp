#include "common/LoopbackServer.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "async/AsyncQueue.hpp"
#include "util/Text.hpp"

namespace kestro::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t headerLimit = 64 * 1024;
constexpr std::chrono::seconds idleLimit{120};
// Upper bound on a body that is read just to be thrown away before a 413.
constexpr std::uint64_t discardLimit = 64 * 1024 * 1024;

// Fills both header forms: the map keeps the last value of a repeated name, the raw list keeps
// every line. A target that is not in origin form, such as "*", leaves segments and query empty
// but is still handed on in `target`.
template <typename Fields>
HttpRequest makeRequest(const http::request_header<Fields> &header, std::string body) {
  HttpRequest request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  for (const auto &field : header) {
    request.headers[text::asciiLowercased(field.name_string())] = std::string(field.value());
    request.rawHeaders.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(body);
  auto parsed = boost::urls::parse_origin_form(request.target);
  if (parsed) {
    for (auto segment : parsed->segments()) {
      if (!segment.empty()) {
        request.segments.push_back(segment);
      }
    }
    for (auto param : parsed->params()) {
      request.query[param.key] = param.has_value ? param.value : std::string();
    }
  }
  return request;
}

// The result of the write is not reported; on a kept connection a broken socket shows up at the
// next header read.
template <typename Stream>
Awaitable<void> writeReply(Stream &stream, const HttpReply &reply, unsigned version,
                           bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  for (const auto &[name, value] : reply.headers) {
    response.set(name, value);
  }
  response.body() = reply.body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  co_await http::async_write(stream, response, asTuple);
}

// Errors are ignored, so calling it on a socket that the peer or another path has already closed
// does no harm.
void closeSocket(tcp::socket &socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

} // namespace

std::optional<std::string> HttpRequest::header(std::string_view lowerCaseName) const {
  auto found = headers.find(std::string(lowerCaseName));
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Rebuilt from decoded segments, so it can differ from the target: "/a//b/?x=1" gives "/a/b", and
// "/a%2Fb" gives "/a/b" too.
std::string HttpRequest::path() const {
  std::string text;
  for (const auto &segment : segments) {
    text += '/';
    text += segment;
  }
  return text.empty() ? "/" : text;
}

HttpReply HttpReply::json(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpReply HttpReply::bytes(int status, std::string body, std::string contentType) {
  return HttpReply{status, {{"Content-Type", std::move(contentType)}}, std::move(body)};
}

HttpReply HttpReply::empty(int status) { return HttpReply{status, {}, {}}; }

HttpReply HttpReply::error(int status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  // By default dump throws on invalid UTF-8. Replacing bad bytes matters here because the message
  // may be the text of an exception that is already being handled.
  return json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- WebSocket ------------------------------------------------------------------------------

struct Outgoing {
  // When set, the item is a closing frame that uses `code` and `reason`; otherwise it is a message
  // that uses `text` and `binary`.
  bool close = false;
  bool binary = false;
  std::string text;
  int code = 1000;
  std::string reason;
};

// The connection state behind all copies of one ServerWebSocket. Coroutines that suspend keep
// their own shared pointer to it, so it lives until the last of them ends.
class ServerWebSocket::Impl {
public:
  // Starts as pending. accept() leads to open, close() from open to closing, and the write loop
  // from closing to closed. refuse(), drop() and failures lead straight to closed. No path leads
  // back.
  enum class Phase { pending, open, closing, closed };

  Impl(beast::tcp_stream stream, http::request<http::string_body> upgrade, HttpRequest request,
       std::size_t maxMessageSize)
      : ws(std::move(stream)), upgrade(std::move(upgrade)), request(std::move(request)),
        maxMessageSize(maxMessageSize) {}

  websocket::stream<beast::tcp_stream> ws;
  // The upgrade request has already been read off the socket, so it is kept here to be given to
  // Beast when accept() completes the handshake.
  http::request<http::string_body> upgrade;
  HttpRequest request;
  std::size_t maxMessageSize;
  Phase phase = Phase::pending;
  AsyncQueue<Outgoing> outgoing = AsyncQueue<Outgoing>::unbounded();
  std::optional<int> peerCloseCode;
  // Kept across messages, so that a connection's reads do not grow a new buffer every time.
  beast::flat_buffer readBuffer;

  // Sets the phase before cancelling the queue, so a write loop that resumes with an item in hand
  // sees the closed phase and does not write it.
  void shutDown() {
    phase = Phase::closed;
    outgoing.cancel();
    closeSocket(beast::get_lowest_layer(ws).socket());
  }
};

namespace {

// Beast allows one message write at a time on a stream. Sending everything from this one loop
// keeps to that and preserves the order in which items were queued.
Awaitable<void> writeLoop(std::shared_ptr<ServerWebSocket::Impl> impl) {
  using Phase = ServerWebSocket::Impl::Phase;
  for (;;) {
    auto item = co_await impl->outgoing.next();
    if (!item || impl->phase == Phase::closed) {
      break;
    }
    if (item->close) {
      impl->phase = Phase::closing;
      websocket::close_reason reason(static_cast<websocket::close_code>(item->code), item->reason);
      // Sends the closing frame and waits for the client's. Whatever the result, the connection
      // counts as closed afterwards.
      co_await impl->ws.async_close(reason, asTuple);
      impl->phase = Phase::closed;
      break;
    }
    // The text or binary setting stays on the stream, so it is set again for each message.
    impl->ws.text(!item->binary);
    auto [ec, written] = co_await impl->ws.async_write(asio::buffer(item->text), asTuple);
    if (ec) {
      impl->shutDown();
      break;
    }
  }
  impl->outgoing.cancel();
}

} // namespace

ServerWebSocket::ServerWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const HttpRequest &ServerWebSocket::request() const { return impl_->request; }

Awaitable<bool> ServerWebSocket::accept(HeaderList headers) {
  // Copied into the coroutine frame, since the handle this was called on may be gone when the
  // coroutine resumes.
  auto impl = impl_;
  // After the first call nothing is negotiated again; the answer just says whether the socket is
  // open now.
  if (impl->phase != Impl::Phase::pending) {
    co_return impl->phase == Impl::Phase::open;
  }
  // The connection's own idle watch was stopped before the upgrade, so from here Beast's timeouts
  // take over.
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  impl->ws.read_message_max(impl->maxMessageSize);
  // Large messages go out in frames of 64 KiB, each one write, rather than Beast's 4 KiB.
  impl->ws.write_buffer_bytes(64 * 1024);
  auto decorate = [headers = std::move(headers)](websocket::response_type &response) {
    for (const auto &[name, value] : headers) {
      response.set(name, value);
    }
  };
  impl->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
  auto [ec] = co_await impl->ws.async_accept(impl->upgrade, asTuple);
  if (ec) {
    impl->shutDown();
    co_return false;
  }
  impl->phase = Impl::Phase::open;
  // Started after the handshake so that no frame can precede the upgrade answer. Until then send()
  // returns false, as the phase is not open.
  asio::co_spawn(impl->ws.get_executor(), writeLoop(impl), asio::detached);
  co_return true;
}

Awaitable<void> ServerWebSocket::refuse(HttpReply reply) {
  auto impl = impl_;
  if (impl->phase != Impl::Phase::pending) {
    co_return;
  }
  // Set before the write suspends, so an accept() or a second refuse() made meanwhile finds the
  // socket no longer pending.
  impl->phase = Impl::Phase::closed;
  impl->outgoing.cancel();
  auto &stream = impl->ws.next_layer();
  if (!reply.drop) {
    co_await writeReply(stream, reply, impl->upgrade.version(), false);
  }
  closeSocket(stream.socket());
}

// True means the message was queued, not that the client received it; a later drop or write
// failure discards what is still waiting.
bool ServerWebSocket::send(std::string text) const {
  if (impl_->phase != Impl::Phase::open) {
    return false;
  }
  return impl_->outgoing.push(Outgoing{false, false, std::move(text), 0, {}});
}

bool ServerWebSocket::sendBinary(std::string bytes) const {
  if (impl_->phase != Impl::Phase::open) {
    return false;
  }
  return impl_->outgoing.push(Outgoing{false, true, std::move(bytes), 0, {}});
}

Awaitable<std::optional<std::string>> ServerWebSocket::receive() const {
  auto message = co_await receiveMessage();
  if (!message) {
    co_return std::nullopt;
  }
  co_return std::move(message->data);
}

Awaitable<std::optional<ServerWebSocket::Message>> ServerWebSocket::receiveMessage() const {
  auto impl = impl_;
  // The closing phase is let through, so a receiver can still read until the client's closing
  // frame arrives.
  if (impl->phase == Impl::Phase::pending || impl->phase == Impl::Phase::closed) {
    co_return std::nullopt;
  }
  // The buffer is shared by all copies of the handle, so only one receive may be in progress at a
  // time.
  auto &buffer = impl->readBuffer;
  buffer.clear();
  auto [ec, read] = co_await impl->ws.async_read(buffer, asTuple);
  if (ec) {
    if (ec == websocket::error::closed) {
      impl->peerCloseCode = impl->ws.reason().code;
    }
    // While closing, the write loop is carrying out the closing handshake; shutting the socket
    // here would cut it short.
    if (impl->phase != Impl::Phase::closing) {
      impl->shutDown();
    }
    co_return std::nullopt;
  }
  Message message{beast::buffers_to_string(buffer.data()), impl->ws.got_binary()};
  buffer.clear();
  co_return message;
}

// Returns at once and leaves the handshake to the write loop. A second call has no effect, so the
// first code and reason stand.
void ServerWebSocket::close(int code, std::string reason) const {
  if (impl_->phase != Impl::Phase::open) {
    return;
  }
  impl_->phase = Impl::Phase::closing;
  // The closing phase stops further sends; the close item goes behind what is queued.
  impl_->outgoing.push(Outgoing{true, false, {}, code, std::move(reason)});
}

// Queued messages are lost. It also works before accept(), and then the upgrade request gets no
// answer.
void ServerWebSocket::drop() const {
  if (impl_->phase != Impl::Phase::closed) {
    impl_->shutDown();
  }
}

bool ServerWebSocket::isOpen() const { return impl_->phase == Impl::Phase::open; }

std::optional<int> ServerWebSocket::peerCloseCode() const { return impl_->peerCloseCode; }

// ---- server ---------------------------------------------------------------------------------

struct LoopbackServer::State {
  State(const Executor &executor, Options options, HttpService &service)
      : acceptor(executor), options(options), service(&service) {}

  tcp::acceptor acceptor;
  Options options;
  HttpService *service;
  std::uint16_t port = 0;
  bool stopped = false;
};

namespace {

// Makes sure the upgrade gets an outcome whatever the handler did: still pending is refused with
// 404, or 500 after an exception, and open is closed with 1000. If the handler already closed or
// dropped the socket, the final close() does nothing.
Awaitable<void> serveUpgrade(std::shared_ptr<LoopbackServer::State> state,
                             std::shared_ptr<ServerWebSocket::Impl> impl) {
  ServerWebSocket socket(impl);
  int status = 404;
  try {
    co_await state->service->handleUpgrade(socket);
  } catch (const std::exception &) {
    // A failing handler ends its connection, nothing more.
    status = 500;
  }
  if (impl->phase == ServerWebSocket::Impl::Phase::pending) {
    HttpReply reply = HttpReply::error(status, status == 404 ? "not found" : "server error");
    for (auto &header : state->service->serverAnswerHeaders(status)) {
      reply.headers.push_back(std::move(header));
    }
    co_await socket.refuse(std::move(reply));
  } else {
    socket.close(1000);
  }
}

// A streamed answer: the head, then each piece as one chunk, then the last chunk. A client
// that goes away abandons the stream; a stream that fails cuts the answer short.
Awaitable<void> writeStreamed(beast::tcp_stream &stream, const HttpReply &reply, unsigned version,
                              bool headOnly) {
  // Pieces may be far apart in time, so no deadline is left on the stream.
  stream.expires_never();
  http::response<http::empty_body> response{static_cast<http::status>(reply.status), version};
  for (const auto &[name, value] : reply.headers) {
    response.insert(name, value);
  }
  response.keep_alive(false);
  // These answers must not carry a body, so neither chunked encoding nor chunks are sent for them.
  // The reply stream is still read to its end.
  const bool bodiless = headOnly || reply.status == 204 || reply.status == 304 ||
                        (reply.status >= 100 && reply.status < 200);
  if (!bodiless) {
    response.chunked(true);
  }
  http::response_serializer<http::empty_body> serializer(response);
  auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, asTuple);
  if (headError) {
    reply.stream->abandon();
    co_return;
  }
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await reply.stream->next();
    } catch (const std::exception &) {
      co_return;
    }
    if (!piece) {
      break;
    }
    // A chunk of length zero marks the end of a chunked body, so an empty piece has to be skipped
    // or the client would stop reading early.
    if (bodiless || piece->empty()) {
      continue;
    }
    auto [ec, written] =
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), asTuple);
    if (ec) {
      reply.stream->abandon();
      co_return;
    }
  }
  if (!bodiless) {
    co_await asio::async_write(stream, http::make_chunk_last(), asTuple);
  }
}

Awaitable<void> refuseLargeBody(LoopbackServer::State &state, beast::tcp_stream &stream,
                                unsigned version) {
  HttpReply reply = HttpReply::error(413, "request body too large");
  for (auto &header : state.service->serverAnswerHeaders(413)) {
    reply.headers.push_back(std::move(header));
  }
  co_await writeReply(stream, reply, version, false);
  closeSocket(stream.socket());
}

// The idle limit of one connection. Reads and writes only note the time; one timer looks at it
// when it fires and sleeps again when there was activity meanwhile, so requests cost no timer
// system calls. While a request is being answered the connection is not idle.
struct IdleWatch {
  explicit IdleWatch(const Executor &executor) : timer(executor) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  bool answering = false;
  bool done = false;
  // Not owned. It must be cleared through stop() before the stream it points into is moved or
  // destroyed.
  tcp::socket *socket = nullptr;

  void note() { lastActivity = std::chrono::steady_clock::now(); }
  // The connection's coroutine is ending or hands its socket on.
  void stop() {
    done = true;
    socket = nullptr;
    timer.cancel();
  }
};

// With activity at 0 s and at 100 s, the timer fires at 120 s, finds the deadline moved and sleeps
// until 220 s. The shared pointer keeps the watch alive even when the connection ends first.
Awaitable<void> watchIdle(std::shared_ptr<IdleWatch> watch) {
  for (;;) {
    watch->timer.expires_at(watch->lastActivity + idleLimit);
    co_await watch->timer.async_wait(asTuple);
    if (watch->done) {
      co_return;
    }
    if (!watch->answering && std::chrono::steady_clock::now() >= watch->lastActivity + idleLimit) {
      if (watch->socket) {
        closeSocket(*watch->socket);
      }
      co_return;
    }
    // Without a fresh time the deadline would already be past, and the loop would spin until the
    // answer was ready.
    if (watch->answering) {
      watch->note();
    }
  }
}

// Serves requests one after another until the client leaves, a reply ends the connection or an
// upgrade takes it over. `buffer` lives outside the loop because a read may already have fetched
// the start of the next request.
Awaitable<void> serveConnection(std::shared_ptr<LoopbackServer::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Room for a whole request of usual size, so that its head and body come in one read.
  beast::flat_buffer buffer;
  buffer.reserve(16 * 1024);
  auto watch = std::make_shared<IdleWatch>(stream.get_executor());
  watch->socket = &stream.socket();
  asio::co_spawn(stream.get_executor(), watchIdle(watch), asio::detached);
  // Stops the watch on every way out. It is declared after `stream`, so it is destroyed first and
  // the watch lets go of the socket while that still exists.
  struct StopWatch {
    IdleWatch &watch;
    ~StopWatch() { watch.stop(); }
  } stopWatch{*watch};
  for (;;) {
    // A Beast parser reads a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    // The parser refuses a declared length over its limit while reading the header, so the
    // header is read with the discard bound and the body limit is applied after it.
    parser.body_limit(discardLimit);
    watch->note();
    auto [headerError, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, asTuple);
    if (headerError == http::error::body_limit) {
      // The header read failed, so the version is given as HTTP/1.1 rather than taken from the
      // parser.
      co_await refuseLargeBody(*state, stream, 11);
      co_return;
    }
    // Covers a client that simply closed a kept connection as well as a malformed head; both end
    // without an answer.
    if (headerError) {
      co_return;
    }
    const unsigned version = parser.get().version();
    if (websocket::is_upgrade(parser.get())) {
      // Has to come before the stream is moved, as the watch holds a pointer to its socket.
      watch->stop();
      HttpRequest request = makeRequest(parser.get().base(), {});
      auto impl = std::make_shared<ServerWebSocket::Impl>(
          std::move(stream), parser.release(), std::move(request), state->options.maxMessageSize);
      co_await serveUpgrade(state, std::move(impl));
      co_return;
    }
    // A body over the limit is still read (up to a bound) and dropped, so that the client
    // finishes sending and sees the 413.
    // The request is made from its head once; a chunked body may end with trailer fields, and
    // then it is made again from the whole message.
    HttpRequest request = makeRequest(parser.get().base(), {});
    const std::size_t maxBody = state->service->maxBodySize(request, state->options.maxBodySize);
    auto length = parser.content_length();
    // With a 10 MiB limit, a declared 20 MiB is known here to be too large and is read under the
    // discard bound. A chunked body declares no length, so its excess shows up as a body_limit
    // error during the read.
    const bool tooLarge = length && *length > maxBody;
    if (!tooLarge) {
      parser.body_limit(maxBody);
    }
    auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (tooLarge || bodyError == http::error::body_limit) {
      co_await refuseLargeBody(*state, stream, version);
      co_return;
    }
    if (bodyError) {
      co_return;
    }
    // Read before release() moves the message out of the parser.
    const bool chunked = parser.chunked();
    auto message = parser.release();
    const bool keepAlive = message.keep_alive();
    if (chunked) {
      request = makeRequest(message.base(), std::move(message.body()));
    } else {
      request.body = std::move(message.body());
    }
    // Noted now because the request is moved into the handler below.
    const bool isHead = request.method == "HEAD";
    HttpReply reply;
    watch->answering = true;
    try {
      reply = co_await state->service->handleRequest(std::move(request));
    } catch (const std::exception &error) {
      reply = HttpReply::error(500, error.what());
      for (auto &header : state->service->serverAnswerHeaders(500)) {
        reply.headers.push_back(std::move(header));
      }
    }
    if (reply.drop) {
      closeSocket(stream.socket());
      co_return;
    }
    // `answering` stays true while streaming, so the idle limit does not end a slow stream.
    if (reply.stream) {
      co_await writeStreamed(stream, reply, version, isHead);
      closeSocket(stream.socket());
      co_return;
    }
    // A client that does not take its answer is idle too.
    watch->answering = false;
    watch->note();
    // What the request queued on WebSockets (a phone's command for its computer, say) goes out
    // before the answer: their write loops run first, and the frame is the one others wait for.
    co_await asio::post(stream.get_executor(), asio::use_awaitable);
    co_await writeReply(stream, reply, version, keepAlive);
    if (!keepAlive) {
      closeSocket(stream.socket());
      co_return;
    }
  }
}

Awaitable<void> acceptLoop(std::shared_ptr<LoopbackServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asTuple);
    // An accept may complete just as stop() runs. Checking `stopped` as well as the error drops
    // that socket instead of serving it.
    if (state->stopped || ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asTuple);
      continue;
    }
    // Answers and frames go out at once, not held back for the peer's delayed acknowledgement.
    boost::system::error_code noDelayError;
    socket.set_option(tcp::no_delay(true), noDelayError);
    asio::co_spawn(state->acceptor.get_executor(), serveConnection(state, std::move(socket)),
                   asio::detached);
  }
}

} // namespace

// Listening starts here, so clients can connect before start() and wait in the system's backlog
// until the accept loop runs.
LoopbackServer::LoopbackServer(const Executor &executor, Options options, HttpService &service)
    : state_(std::make_shared<State>(executor, options, service)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Asked of the socket after binding, because with port 0 the system chooses the number.
  state_->port = state_->acceptor.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return state_->port; }

void LoopbackServer::start() {
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
}

// May be called repeatedly, as the destructor calls it again. The flag is set before closing so
// that the pending accept sees it when it resumes, and the error-code overload keeps close() from
// throwing in the destructor.
void LoopbackServer::stop() {
  if (state_->stopped) {
    return;
  }
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

} // namespace kestro::sim
