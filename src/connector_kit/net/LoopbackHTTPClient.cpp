#include "connector_kit/net/LoopbackHTTPClient.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "async/OneShot.hpp"
#include "async/Timeout.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// One request on its own connection. It runs detached so that a cancelled or timed-out caller
// can end it by closing the socket, whatever step it is in.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  Exchange(const Executor &executor, std::uint16_t port, http::request<http::string_body> request,
           std::size_t maxResponseBytes)
      : executor_(executor), stream_(executor), port_(port), request_(std::move(request)),
        maxResponseBytes_(maxResponseBytes) {}

  static Awaitable<void> run(std::shared_ptr<Exchange> self, OneShot<LoopbackHTTPResponse> box) {
    try {
      box.resume(co_await self->exchange());
    } catch (...) {
      box.resumeThrowing(std::current_exception());
    }
  }

  void abort() {
    asio::post(executor_, [self = shared_from_this()] {
      self->aborted_ = true;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

private:
  [[noreturn]] void fail(std::string_view step, const beast::error_code &error) const {
    throw LoopbackHTTPError(LoopbackHTTPError::Kind::network,
                            "HTTP POST to 127.0.0.1:" + std::to_string(port_) + " failed at " +
                                std::string(step) + ": " + error.message());
  }

  Awaitable<LoopbackHTTPResponse> exchange() {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
    auto [connectError] = co_await stream_.async_connect(endpoint, asTuple);
    if (connectError || aborted_) {
      fail("connect", connectError ? connectError : asio::error::operation_aborted);
    }
    beast::error_code noDelayError;
    stream_.socket().set_option(tcp::no_delay(true), noDelayError);
    auto [writeError, written] = co_await http::async_write(stream_, request_, asTuple);
    // A server may answer and close before the whole body is written; its answer still counts.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxResponseBytes_);
    auto [readError, read] = co_await http::async_read(stream_, buffer, parser, asTuple);
    if (aborted_) {
      fail("read", asio::error::operation_aborted);
    }
    if (readError) {
      fail(writeError ? "write" : "read", writeError ? writeError : readError);
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    co_return LoopbackHTTPResponse{static_cast<int>(parser.get().result_int()),
                                   std::move(parser.get().body())};
  }

  Executor executor_;
  beast::tcp_stream stream_;
  std::uint16_t port_;
  http::request<http::string_body> request_;
  std::size_t maxResponseBytes_;
  bool aborted_ = false;
};

Awaitable<LoopbackHTTPResponse> awaitExchange(std::shared_ptr<Exchange> exchange,
                                              OneShot<LoopbackHTTPResponse> box) {
  std::function<void()> onCancel = [exchange, box] {
    exchange->abort();
    box.resumeThrowing(boost::system::system_error(asio::error::operation_aborted, "HTTP"));
  };
  co_return co_await box.value(std::move(onCancel));
}

LoopbackHTTPError invalid(const std::string &why) {
  return LoopbackHTTPError(LoopbackHTTPError::Kind::invalidRequest, "HTTP request refused: " + why);
}

} // namespace

LoopbackHTTPError::LoopbackHTTPError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

LoopbackHTTPClient::LoopbackHTTPClient(std::shared_ptr<Clock> clock, std::size_t maxResponseBytes)
    : clock_(clock ? std::move(clock) : Clock::system()), maxResponseBytes_(maxResponseBytes) {}

Awaitable<LoopbackHTTPResponse>
LoopbackHTTPClient::post(std::int64_t port, std::string path,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::string body) const {
  if (port < 1 || port > 65535) {
    throw invalid("the port " + std::to_string(port) + " is outside 1…65535");
  }
  if (!path.starts_with("/") || path.find_first_of(" \r\n") != std::string::npos) {
    throw invalid("the path is not an absolute path");
  }
  http::request<http::string_body> request;
  request.version(11);
  request.method(http::verb::post);
  request.target(path);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::cache_control, "no-store");
  for (const auto &[name, value] : headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw invalid("a header holds a line break");
    }
    request.set(name, value);
  }
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(executor, static_cast<std::uint16_t>(port),
                                             std::move(request), maxResponseBytes_);
  OneShot<LoopbackHTTPResponse> box;
  spawnDetached(executor, Exchange::run(exchange, box), "loopback http exchange");
  std::optional<LoopbackHTTPResponse> response =
      co_await withTimeout(*clock_, awaitExchange(exchange, box), exchangeLimit);
  if (!response) {
    throw LoopbackHTTPError(LoopbackHTTPError::Kind::timedOut,
                            "HTTP POST to 127.0.0.1:" + std::to_string(port) +
                                " got no whole answer in time");
  }
  co_return std::move(*response);
}

} // namespace kestro
