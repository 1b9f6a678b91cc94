/*
 * Sends one HTTP request over a connection of its own and gives back the whole answer. `send`
 * checks the request, builds an Exchange and waits on a one-shot box under the request's time
 * limit. The Exchange runs as a spawned coroutine that connects, does the TLS handshake for https,
 * writes the request and reads the answer. A second coroutine watches for stalls when an idle
 * limit is set. Both report through the same box and share the time of the last progress, the
 * nudge that wakes the watch, and the finished and aborted flags.
 */
#include "connector_kit/net/BeastHTTPClient.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

#include "async/Async.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/StreamConnector.hpp"
#include "connector_kit/net/URLTarget.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t maxResponseHead = 64 * 1024;
// The answer's bytes not yet taken by the parser: its head, or a chunk line or the trailer of a
// chunked body, which the body's cap does not count. The body itself passes through.
constexpr std::size_t maxUnparsedAnswer = 2 * maxResponseHead;

// What the user reads when a request to `host` failed at `step` ("resolve", "connect", "proxy",
// "TLS", "read", "write").
std::string networkUserText(const std::string &host, std::string_view step,
                            const beast::error_code &ec) {
  // Tested before the step, because closing the socket can break any step: an abort during "TLS"
  // must not read as an untrusted certificate.
  if (ec == asio::error::operation_aborted) {
    return "连接 " + host + " 的请求被中止了";
  }
  if (step == "resolve") {
    return "找不到服务器 " + host + "（域名解析失败），请检查网络和地址";
  }
  if (step == "TLS") {
    return "和 " + host + " 建立加密连接失败（证书不受信任或 TLS 出错）";
  }
  if (ec == asio::error::connection_refused) {
    return "连不上 " + host + "：连接被拒绝（对方没有在监听）";
  }
  if (ec == asio::error::timed_out) {
    return "连不上 " + host + "：连接超时";
  }
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
      ec == asio::error::network_down) {
    return "连不上 " + host + "：网络不通";
  }
  // Comes after the specific codes, so a refused connection keeps its precise text and only the
  // remaining connect and proxy failures get this general one.
  if (step == "connect" || step == "proxy") {
    return "连不上 " + host;
  }
  return "和 " + host + " 的连接中断了";
}

// An answer that announces the final one rather than being it.
bool isInterim(unsigned status) { return status / 100 == 1 && status != 101; }

// Builds the error without throwing it, so that call sites show the `throw`; the user text stays
// empty.
HTTPClientError invalid(const std::string &why) {
  return HTTPClientError(HTTPClientError::Kind::invalidRequest, "HTTP request refused: " + why);
}

// Turns the URL parser's own exception into HTTPClientError, the type that callers of `send`
// handle.
URLTarget parseHTTPTarget(std::string_view url) {
  try {
    return URLTarget::parse(url, "http", "https");
  } catch (const InvalidURLTarget &refused) {
    throw invalid(refused.what());
  }
}

void checkHeaders(const HTTPRequest &request) {
  for (const auto &[name, value] : request.headers) {
    // Bytes from 0x80 up are refused whether `char` is signed or not: as negative values they fail
    // the first comparison, as large ones the second. Space (0x20) and the colon, which ends a
    // name on the wire, are refused too.
    const bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return c > 0x20 && c < 0x7f && c != ':';
    });
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. A CR or
    // LF inside a value would end the header line early.
    const bool valueOK = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!nameOK || !valueOK) {
      throw invalid("a header has a name or value that cannot be sent");
    }
  }
  // "POST" passes, while "post" and an empty method are refused. The cast matters because
  // `std::isupper` is undefined for negative values other than EOF.
  const bool methodOK = !request.method.empty() &&
                        std::all_of(request.method.begin(), request.method.end(), [](char c) {
                          return std::isupper(static_cast<unsigned char>(c));
                        });
  if (!methodOK) {
    throw invalid("the method must be upper-case letters");
  }
}

std::unique_ptr<ssl::context> makeTLSContext(const std::string &extraTrustedCertificates) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The extra certificates below are added to these system roots and do not replace them.
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  if (!extraTrustedCertificates.empty()) {
    boost::system::error_code ec;
    // The overload with an error code lets unreadable PEM text surface as `invalidRequest` instead
    // of a Boost exception.
    context->add_certificate_authority(asio::buffer(extraTrustedCertificates), ec);
    if (ec) {
      throw invalid("the extra trusted certificates cannot be read");
    }
  }
  return context;
}

// One request on one connection. Runs on its own, delivering to a box; `abort` ends whatever
// step it is in by closing the socket.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  // A TLS context selects the TLS stream and a null one the plain stream, so exactly one of
  // `secure_` and `plain_` is set for the life of the object. `lastProgress_` can read `clock_`
  // here because `clock_` is declared earlier and so already initialised.
  Exchange(Executor executor, std::shared_ptr<Clock> clock, URLTarget target, HTTPRequest request,
           std::string userAgent, std::unique_ptr<ssl::context> tls,
           std::shared_ptr<const ProxySettings> proxy)
      : executor_(executor), clock_(std::move(clock)), target_(std::move(target)),
        request_(std::move(request)), userAgent_(std::move(userAgent)), tls_(std::move(tls)),
        proxy_(std::move(proxy)), resolver_(executor), lastProgress_(clock_->now()) {
    if (tls_) {
      secure_.emplace(executor, *tls_);
    } else {
      plain_.emplace(executor);
    }
  }

  // Starts the exchange in its own scope, with its stall watch when the request has one; `abort`
  // cancels both.
  static void start(const std::shared_ptr<Exchange> &self, OneShot<HTTPResponse> box) {
    // Each coroutine holds `self`, which keeps the Exchange and its sockets alive while it runs,
    // even if the caller has stopped waiting.
    self->loops_.spawn(self->executor_, run(self, box), "http exchange");
    if (self->request_.idleTimeout) {
      self->loops_.spawn(self->executor_, watchForStall(self, box), "http stall watch");
    }
  }

  static Awaitable<void> run(std::shared_ptr<Exchange> self, OneShot<HTTPResponse> box) {
    try {
      box.resume(co_await self->exchange());
    } catch (...) {
      box.resumeThrowing(std::current_exception());
    }
    // The flag must be set before the nudge: the woken watch tests it and ends. Without the nudge
    // the watch would sleep on to its deadline and keep the Exchange alive until then.
    self->finished_ = true;
    self->progressed();
  }

  // Ends the exchange as timed out once nothing has arrived for the request's idle time-out.
  // Every arrival moves the deadline (the watch's sleep starts anew from it).
  static Awaitable<void> watchForStall(std::shared_ptr<Exchange> self, OneShot<HTTPResponse> box) {
    const Duration idle = *self->request_.idleTimeout;
    while (!self->finished_ && !self->aborted_) {
      // With an idle limit of 30 s and the last arrival at 100 s, the deadline is 130 s. An
      // arrival at 120 s wakes the watch, which then computes 150 s.
      const SteadyTime deadline = self->lastProgress_ + idle;
      if (self->clock_->now() >= deadline) {
        // The time-out goes into the box before `abort`, because the closed socket makes `run`
        // fail as well, with a less telling network error.
        box.resumeThrowing(std::make_exception_ptr(self->stalled()));
        self->abort();
        co_return;
      }
      // A one-shot can wake only one sleep, so each round makes a new one. The result of the wait
      // is not looked at: woken or timed out, the loop tests the flags and the deadline again.
      OneShot<void> nudge;
      self->nudge_ = nudge;
      co_await withTimeout(*self->clock_, nudge.value(), deadline - self->clock_->now());
      self->nudge_.reset();
    }
  }

  // The work is posted, so it does not run inside the caller's own call, and the captured pointer
  // keeps the Exchange alive until it does. `aborted_` is set first so that a step ended by the
  // cancel or the close finds it and reports an abort.
  void abort() {
    asio::post(executor_, [self = shared_from_this()] {
      self->aborted_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      self->lowest().socket().close(ignored);
      self->loops_.cancel();
    });
  }

private:
  // Something arrived (or a step of the exchange ended): the stall watch starts over.
  void progressed() {
    // Stored before the nudge, since the woken watch computes its next deadline from this value.
    lastProgress_ = clock_->now();
    if (nudge_) {
      nudge_->resume();
    }
  }

  HTTPClientError stalled() const {
    // The cast drops fractions: a limit of 1500 ms is reported as 1 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*request_.idleTimeout);
    return HTTPClientError(HTTPClientError::Kind::timedOut,
                           "HTTP " + request_.method + " to " + target_.host +
                               " sent nothing for " + std::to_string(seconds.count()) + " s",
                           target_.host + " 停下了，" + std::to_string(seconds.count()) +
                               " 秒没有传来数据，请检查网络后再试");
  }

  // Connecting, aborting and closing work on the TCP socket itself, which for https lies beneath
  // the TLS layer.
  beast::tcp_stream &lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  // `step` goes into the description and also selects the user's text, so its spelling must match
  // what `networkUserText` compares with.
  [[noreturn]] void fail(std::string_view step, const beast::error_code &ec) const {
    throw HTTPClientError(HTTPClientError::Kind::network,
                          "HTTP " + request_.method + " to " + target_.host + " failed at " +
                              std::string(step) + ": " + ec.message(),
                          networkUserText(target_.host, step, ec));
  }

  // Keeps the proxy error's own user message, which says more than the general text for a failed
  // connection.
  [[noreturn]] void failThroughProxy(const Error &why) const {
    throw HTTPClientError(HTTPClientError::Kind::network,
                          "HTTP " + request_.method + " to " + target_.host +
                              " failed: " + why.what(),
                          "连不上 " + target_.host + "：" + why.userMessage());
  }

  Awaitable<HTTPResponse> exchange() {
    StreamRoute route;
    route.host = target_.host;
    route.port = target_.port;
    route.secure = target_.secure;
    // A borrowed pointer: the `proxy_` member keeps the settings alive while the route is in use.
    // Null means a direct connection.
    route.proxy = proxy_.get();
    route.userAgent = userAgent_;
    StreamSteps steps;
    // An abort can land while no operation is pending on the socket and so cancel nothing; testing
    // the flag here stops the next step from starting.
    steps.begin = [this](const char *step) {
      if (aborted_) {
        fail(step, asio::error::operation_aborted);
      }
    };
    steps.fail = [this](const char *step, beast::error_code ec) {
      fail(step, aborted_ ? asio::error::operation_aborted : ec);
    };
    try {
      co_await connectStream(lowest().socket(), resolver_, route, steps);
    } catch (const InvalidStreamRoute &refused) {
      throw invalid(refused.what());
    } catch (const ProxyTunnelError &refused) {
      failThroughProxy(refused);
    } catch (const ProxySettingError &refused) {
      failThroughProxy(refused);
    }
    // The connection may succeed just as an abort is handled, so success alone is not enough to go
    // on.
    if (aborted_) {
      fail("connect", asio::error::operation_aborted);
    }
    progressed();
    if (secure_) {
      boost::system::error_code notAnAddress;
      asio::ip::make_address(target_.host, notAnAddress);
      if (notAnAddress &&
          !SSL_set_tlsext_host_name(secure_->native_handle(), target_.host.c_str())) {
        fail("TLS", beast::error_code(static_cast<int>(::ERR_get_error()),
                                      asio::error::get_ssl_category()));
      }
      secure_->set_verify_mode(ssl::verify_peer);
      // Chain verification alone would accept a valid certificate issued for another host; this
      // also ties it to the requested name. It has to be set before the handshake, which calls it.
      secure_->set_verify_callback(ssl::host_name_verification(target_.host));
      auto [tlsError] = co_await secure_->async_handshake(ssl::stream_base::client, asTuple);
      if (tlsError || aborted_) {
        fail("TLS", tlsError ? tlsError : asio::error::operation_aborted);
      }
      progressed();
      co_return co_await talk(*secure_);
    }
    co_return co_await talk(*plain_);
  }

  template <class Stream> Awaitable<HTTPResponse> talk(Stream &stream) {
    http::request<http::string_body> message;
    message.version(11);
    message.target(target_.path);
    message.method_string(request_.method);
    message.set(http::field::host, target_.hostHeader);
    message.set(http::field::user_agent, userAgent_);
    // Nothing here decompresses a body, so the server is asked to send it unencoded.
    message.set(http::field::accept_encoding, "identity");
    message.set(http::field::cache_control, "no-store");
    // `set` replaces a field of the same name, so the caller's headers win over those set above,
    // and a repeated name keeps its last value.
    for (const auto &[name, value] : request_.headers) {
      message.set(name, value);
    }
    // Set after the caller's headers so that they cannot change it: the socket is closed after one
    // answer.
    message.set(http::field::connection, "close");
    if (request_.body) {
      message.body() = *request_.body;
    }
    // Derives Content-Length from the body, so it must run after the body is in place.
    message.prepare_payload();

    auto [writeError, written] = co_await http::async_write(stream, message, asTuple);
    progressed();
    // A server may answer (413, say) and close before the whole body is written; its answer
    // is still worth reading, and the write's error stands when there is none.
    beast::flat_buffer buffer(maxUnparsedAnswer);
    // Interim answers (1xx other than 101) may come before the final one, asked for or not:
    // each is passed over and a fresh parser reads on from the same buffer.
    std::optional<http::response_parser<http::string_body>> parser;
    // Piece by piece, so that every arrival counts as progress for the stall watch.
    beast::error_code readError;
    do {
      // A parser handles a single message, hence a new one for each pass. For a 100 followed by a
      // 200, the first pass ends on the 100, `isInterim` holds, and the second pass returns the
      // 200.
      parser.emplace();
      parser->header_limit(maxResponseHead);
      parser->body_limit(request_.maxResponseBytes);
      if (request_.method == "HEAD") {
        // An answer to HEAD may announce a Content-Length but carries no body; without this the
        // parser would wait for bytes that do not come.
        parser->skip(true);
      }
      while (!parser->is_done()) {
        auto [error, count] = co_await http::async_read_some(stream, buffer, *parser, asTuple);
        if (error) {
          readError = error;
          break;
        }
        if (count > 0) {
          progressed();
        }
      }
    } while (!readError && isInterim(parser->get().result_int()));
    // Tested before the read error, which after an abort only reflects the closed socket.
    if (aborted_) {
      fail("read", asio::error::operation_aborted);
    }
    if (readError == http::error::body_limit) {
      throw HTTPClientError(HTTPClientError::Kind::responseTooLarge,
                            "HTTP " + request_.method + " to " + target_.host +
                                ": the answer's body is larger than " +
                                std::to_string(request_.maxResponseBytes) + " bytes");
    }
    if (readError == http::error::buffer_overflow) {
      throw HTTPClientError(HTTPClientError::Kind::responseTooLarge,
                            "HTTP " + request_.method + " to " + target_.host +
                                ": a chunk line or the trailer of the answer is longer than " +
                                std::to_string(maxUnparsedAnswer) + " bytes");
    }
    if (readError) {
      // If the server closes during an upload without answering, both errors are set, and the
      // failure is reported as "write" with the write's code.
      fail(writeError ? "write" : "read", writeError ? writeError : readError);
    }
    // The answer is already whole, so errors from closing cannot harm it and are dropped. For
    // https the TCP socket is closed directly, without a TLS closing exchange.
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);

    HTTPResponse response;
    response.status = static_cast<int>(parser->get().result_int());
    for (const auto &field : parser->get()) {
      response.headers[text::asciiLowercased(field.name_string())] = std::string(field.value());
    }
    response.body = std::move(parser->get().body());
    co_return response;
  }

  Executor executor_;
  std::shared_ptr<Clock> clock_;
  URLTarget target_;
  HTTPRequest request_;
  std::string userAgent_;
  // Declared before `secure_`, which is built on this context, so that it is destroyed after it.
  std::unique_ptr<ssl::context> tls_;
  std::shared_ptr<const ProxySettings> proxy_; // none: always direct
  tcp::resolver resolver_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  bool aborted_ = false;
  bool finished_ = false;
  SteadyTime lastProgress_;
  // Wakes the stall watch's sleep, which then sleeps anew from the last progress.
  std::optional<OneShot<void>> nudge_;
  TaskScope loops_;
};

// Waits for the exchange; a cancelled wait ends the exchange and returns at once.
Awaitable<HTTPResponse> awaitExchange(std::shared_ptr<Exchange> exchange,
                                      OneShot<HTTPResponse> box) {
  // Holds the exchange and the box by value, so both outlast the cancelled wait. The box is
  // resumed here because `abort` only posts its work, and the caller need not wait for the socket
  // to close.
  std::function<void()> onCancel = [exchange, box] {
    exchange->abort();
    box.resumeThrowing(boost::system::system_error(asio::error::operation_aborted, "HTTP"));
  };
  co_return co_await box.value(std::move(onCancel));
}

} // namespace

HTTPRequest HTTPRequest::loopbackPost(std::int64_t port, std::string_view path, std::string body) {
  HTTPRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(30);
  request.maxResponseBytes = 64 * 1024 * 1024;
  return request;
}

std::optional<std::string> HTTPResponse::header(std::string_view lowerCaseName) const {
  // The lookup is exact and the stored names are lower case, so "Content-Type" finds nothing where
  // "content-type" does.
  auto found = headers.find(std::string(lowerCaseName));
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

HTTPClientError::HTTPClientError(Kind kind, std::string description, std::string userText)
    : Error(std::move(description), std::move(userText)), kind_(kind) {}

BeastHTTPClient::BeastHTTPClient(std::shared_ptr<Clock> clock)
    : BeastHTTPClient(Configuration{.clock = std::move(clock)}) {}

BeastHTTPClient::BeastHTTPClient(Configuration configuration)
    : configuration_(std::move(configuration)) {
  configuration_.clock = Clock::required(std::move(configuration_.clock), "BeastHTTPClient");
  if (configuration_.userAgent.empty()) {
    configuration_.userAgent = std::string("kestro/") + build::version;
  }
}

Awaitable<HTTPResponse> BeastHTTPClient::send(HTTPRequest request) {
  // The URL and headers are checked before any connection is made, so a malformed request costs no
  // network activity.
  URLTarget target = parseHTTPTarget(request.url);
  checkHeaders(request);
  std::unique_ptr<ssl::context> tls;
  if (target.secure) {
    tls = makeTLSContext(configuration_.extraTrustedCertificates);
  }
  // The limit and the host are copied out now because `request` and `target` are moved into the
  // Exchange below, while both are needed after that.
  const Duration limit = request.timeout;
  const std::string host = target.host;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<const ProxySettings> proxy;
  if (configuration_.usesProxy) {
    // Configured settings are copied, so the exchange does not depend on the client's lifetime.
    // The system settings are wrapped with an empty owner: the pointer refers to them but never
    // deletes them.
    proxy = configuration_.proxy ? std::make_shared<const ProxySettings>(*configuration_.proxy)
                                 : std::shared_ptr<const ProxySettings>(std::shared_ptr<void>(),
                                                                        &ProxySettings::system());
  }
  auto exchange = std::make_shared<Exchange>(executor, configuration_.clock, std::move(target),
                                             std::move(request), configuration_.userAgent,
                                             std::move(tls), std::move(proxy));
  OneShot<HTTPResponse> box;
  Exchange::start(exchange, box);
  std::optional<HTTPResponse> response =
      co_await withTimeout(*configuration_.clock, awaitExchange(exchange, box), limit);
  // An empty result means the limit passed first; errors of the exchange itself arrive as
  // exceptions from the wait above.
  if (!response) {
    throw HTTPClientError(HTTPClientError::Kind::timedOut,
                          "HTTP request to " + host + " got no whole answer in time",
                          host + " 没有及时回答，请检查网络后再试");
  }
  co_return std::move(*response);
}

} // namespace kestro
