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
