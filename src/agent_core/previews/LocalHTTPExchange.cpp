#include "agent_core/previews/LocalHTTPExchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <utility>
#include <vector>

// Runs one forwarded exchange against the local server: connect (or reuse a pooled
// connection), send the request, pass the answer's head and body on as frames, and end with
// `end` or an error frame.

namespace kestro {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t pieceBytes = PreviewTunnelFrame::maxPayloadBytes;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

struct ExchangeFailed {
  LocalHTTPForwarder::Failure failure;
};

bool isConnectRefusal(const boost::system::error_code &ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable ||
         ec == boost::system::errc::address_not_available ||
         ec == asio::error::address_family_not_supported;
}

// The connection closed or broke under the exchange.
bool isConnectionLost(const boost::system::error_code &ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Why no answer's head could be read, before the time-out is taken into account.
LocalHTTPForwarder::Failure headFailure(const boost::system::error_code &ec, bool nothingAnswered) {
  using Failure = LocalHTTPForwarder::Failure;
  if (ec == http::error::end_of_stream && nothingAnswered) {
    return Failure::noResponse;
  }
  if (isConnectionLost(ec) || ec == http::error::partial_message) {
    return Failure::connectionLost;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Failure::notHTTP;
  }
  return Failure::other;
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

// The steps of one exchange, over the connection it holds. Each step that waits returns false
// (or `stop`) once the exchange is cancelled or its answer can no longer go out, and throws
// `ExchangeFailed` for a failure the visitor is told of.
struct LocalHTTPForwarder::ExchangeRun {
  enum class Answer { head, retry, stop };

  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<PreviewFrameSink> sink;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Clock> clock;
  Executor executor;
  int port = 0;
  LocalRequest request;
  std::string head;
  std::unique_ptr<tcp::socket> socket;
  // The connection came from the pool.
  bool reused = false;
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;

  ExchangeRun(std::shared_ptr<Exchange> exchange, std::shared_ptr<PreviewFrameSink> sink,
              std::shared_ptr<Pool> pool, std::shared_ptr<Clock> clock, Executor executor, int port,
              LocalRequest request)
      : exchange(std::move(exchange)), sink(std::move(sink)), pool(std::move(pool)),
        clock(std::move(clock)), executor(std::move(executor)), port(port),
        request(std::move(request)), head(serialise(this->request)) {}

  // What went wrong on the local side, unless the exchange timed out.
  Failure classify(Failure failure) const {
    return exchange->timedOut ? Failure::timedOut : failure;
  }
  void waitOnServer() { exchange->waitingSince = clock->now(); }
  void notWaiting() { exchange->waitingSince.reset(); }

  // Closes the socket when the local server keeps the exchange waiting too long.
  static Awaitable<void> watch(std::shared_ptr<Exchange> exchange, std::shared_ptr<Clock> clock,
                               Duration idle) {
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
  }

  // A new connection to the local server.
  Awaitable<bool> connect() {
    socket = std::make_unique<tcp::socket>(executor);
    exchange->socket = socket.get();
    waitOnServer();
    const tcp::endpoint v4(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    auto [ec] = co_await socket->async_connect(v4, noThrow);
    if (ec && isConnectRefusal(ec) && !exchange->cancelled && !exchange->timedOut) {
      // Servers on "localhost" may listen on either loopback address.
      socket = std::make_unique<tcp::socket>(executor);
      exchange->socket = socket.get();
      const tcp::endpoint v6(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port));
      std::tie(ec) = co_await socket->async_connect(v6, noThrow);
    }
    if (exchange->cancelled) {
      co_return false;
    }
    if (ec) {
      throw ExchangeFailed{
          classify(isConnectRefusal(ec) ? Failure::cannotConnect : Failure::other)};
    }
    // Each request goes out whole at once, not held back for an acknowledgement.
    boost::system::error_code noDelayError;
    socket->set_option(tcp::no_delay(true), noDelayError);
    ++pool->opened;
    co_return true;
  }

  // Writes the request and reads the head of the answer. A kept-alive connection the server
  // has closed meanwhile fails before any answer: the request is then to be tried once more.
  Awaitable<Answer> sendRequest() {
    std::vector<asio::const_buffer> buffers{asio::buffer(head)};
    if (request.body && !request.body->empty()) {
      buffers.push_back(asio::buffer(*request.body));
    }
    waitOnServer();
    auto [writeError, written] = co_await asio::async_write(*socket, buffers, noThrow);
    if (exchange->cancelled) {
      co_return Answer::stop;
    }
    // Beast reads as much as the buffer has room for: without room set aside here each
    // read would take 512 bytes. The body leaves the buffer as it is parsed, and the head has
    // its own limit; what else the buffer may gather (a chunk header or trailer that never
    // ends, which Beast holds with no limit of its own) stops at one piece.
    buffer = boost::beast::flat_buffer();
    buffer.reserve(pieceBytes);
    buffer.max_size(pieceBytes);
    parser.reset();
    boost::system::error_code readError = writeError;
    if (!writeError) {
      readError = co_await readHead();
    }
    if (exchange->cancelled) {
      co_return Answer::stop;
    }
    if (readError) {
      const bool nothingAnswered = !parser || !parser->got_some();
      if (reused && nothingAnswered && isConnectionLost(readError) && !exchange->timedOut) {
        co_return Answer::retry;
      }
      throw ExchangeFailed{classify(headFailure(readError, nothingAnswered))};
    }
    notWaiting();
    if (parser->get().result_int() == 101) {
      throw ExchangeFailed{Failure::notHTTP};
    }
    co_return Answer::head;
  }

  // The head of the real answer: informational answers come before it.
  Awaitable<boost::system::error_code> readHead() {
    for (;;) {
      parser.emplace();
      parser->header_limit(64 * 1024);
      parser->body_limit(boost::none);
      if (request.method == "HEAD") {
        parser->skip(true);
      }
      auto [ec, read] = co_await http::async_read_header(*socket, buffer, *parser, noThrow);
      if (ec || parser->get().result_int() / 100 != 1 || parser->get().result_int() == 101) {
        co_return ec;
      }
    }
  }

  // Sends the answer's status and headers on.
  Awaitable<bool> passHead() {
    std::vector<PreviewHeader> fields;
    for (const auto &field : parser->get()) {
      fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    const int status = static_cast<int>(parser->get().result_int());
    PreviewTunnelFrame response =
        PreviewTunnelFrame::response(exchange->id, status, responseHeadersFromFields(fields, port));
    // A head the local server may send (up to 64 KiB) can still be too large for a frame once
    // written as JSON; the sink would refuse it as if the tunnel were gone, and the visitor would
    // wait for an answer that never comes.
    try {
      (void)response.encoded();
    } catch (const PreviewTunnelFrameError &) {
      throw ExchangeFailed{Failure::other};
    }
    const bool sent = co_await sink->send(std::move(response));
    if (exchange->cancelled) {
      co_return false;
    }
    if (!sent) {
      exchange->cancel();
      co_return false;
    }
    co_return true;
  }

  // The body, one piece at a time: the next is read once the last has gone out.
  Awaitable<bool> passBody() {
    std::vector<std::uint8_t> piece(pieceBytes);
    while (!parser->is_done()) {
      waitOnServer();
      auto [filled, ec] = co_await readPiece(piece);
      notWaiting();
      if (exchange->cancelled) {
        co_return false;
      }
      if (filled > 0) {
        std::vector<std::uint8_t> bytes(piece.begin(),
                                        piece.begin() + static_cast<std::ptrdiff_t>(filled));
        PreviewTunnelFrame data = PreviewTunnelFrame::data(exchange->id, std::move(bytes));
        const bool dataSent = co_await sink->send(std::move(data));
        if (exchange->cancelled) {
          co_return false;
        }
        if (!dataSent) {
          exchange->cancel();
          co_return false;
        }
      }
      if (ec) {
        const bool lost = isConnectionLost(ec) || ec == http::error::partial_message;
        throw ExchangeFailed{classify(lost ? Failure::connectionLost : Failure::other)};
      }
    }
    co_return true;
  }

  // Reads into `piece` until it holds some of the body, the body is done or reading fails.
  Awaitable<std::pair<std::size_t, boost::system::error_code>>
  readPiece(std::vector<std::uint8_t> &piece) {
    std::size_t filled = 0;
    boost::system::error_code ec;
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
    co_return std::pair(filled, ec);
  }

  // A connection the server keeps alive goes back to the pool, unless the server sent more than
  // the answer it framed: those bytes would be read as the next request's answer.
  void release() {
    const bool keepAlive = parser->get().keep_alive();
    exchange->socket = nullptr;
    boost::system::error_code ec;
    const bool nothingMore = buffer.size() == 0 && socket->available(ec) == 0 && !ec;
    if (keepAlive && nothingMore && !exchange->timedOut) {
      pool->put(std::move(socket));
    }
  }
};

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

  TaskHandle watch = spawnTask(executor, ExchangeRun::watch(exchange, clock, settings.idleTimeout),
                               "preview-forwarder-watchdog");
  struct StopWatch {
    TaskHandle handle;
    ~StopWatch() { handle.cancel(); }
  } stopWatch{watch};

  ExchangeRun steps{exchange, sink, pool, clock, executor, port, std::move(request)};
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

  std::optional<Failure> failed;
  try {
    for (int attempt = 0;; ++attempt) {
      steps.socket = attempt == 0 ? pool->take() : nullptr;
      steps.reused = steps.socket != nullptr;
      if (!steps.socket) {
        const bool connected = co_await steps.connect();
        if (!connected) {
          co_return;
        }
      }
      exchange->socket = steps.socket.get();
      const ExchangeRun::Answer answer = co_await steps.sendRequest();
      if (answer == ExchangeRun::Answer::stop) {
        co_return;
      }
      if (answer == ExchangeRun::Answer::retry) {
        continue;
      }
      const bool headPassed = co_await steps.passHead();
      if (!headPassed) {
        co_return;
      }
      const bool bodyPassed = co_await steps.passBody();
      if (!bodyPassed) {
        co_return;
      }
      steps.release();
      break;
    }
  } catch (const ExchangeFailed &failure) {
    failed = failure.failure;
  }
  exchange->socket = nullptr;
  if (!exchange->cancelled) {
    PreviewTunnelFrame last = failed ? PreviewTunnelFrame::error(id, failureMessage(*failed, port))
                                     : PreviewTunnelFrame::end(id);
    co_await sink->send(std::move(last));
  }
}

} // namespace kestro
