/*
 * Runs an HTTP CONNECT proxy on a loopback port, with one io_context and one thread per object. An
 * accept loop starts a coroutine for each connection; that coroutine reads the request head,
 * records it, then refuses, hangs up or opens a tunnel to the routed loopback port. An open tunnel
 * is two pumps, one per direction, optionally with the client's TLS ended in between. The test's
 * thread only reads the port, the recorded requests and the tunnel count, the last two under a
 * mutex.
 */
#include "support/ConnectProxy.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <mutex>
#include <thread>

#include "util/Text.hpp"

namespace kestro::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this token a failed operation hands back its error code as the first tuple element instead
// of throwing, so a dropped connection is handled as an ordinary branch.
constexpr auto proxyTuple = asio::as_tuple(asio::use_awaitable);

// Copies bytes from one stream to the other until either end stops; then both are closed.
template <class From, class To>
asio::awaitable<void> proxyPump(From &from, To &to,
                                std::shared_ptr<std::function<void()>> closeBoth) {
  // Part of the coroutine frame, so it stays valid while a read or write that borrows it is
  // suspended.
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [readError, count] = co_await from.async_read_some(asio::buffer(buffer), proxyTuple);
    // Bytes are passed on before the read error is looked at, so data that arrives together with
    // an error is not lost.
    if (count > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), count), proxyTuple);
      if (writeError) {
        break;
      }
    }
    if (readError) {
      break;
    }
  }
  (*closeBoth)();
}

// For 502 this gives "HTTP/1.1 502 Proxy Says So"; the zero length tells the client that no body
// follows.
std::string proxyStatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Proxy Says So\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

class ConnectProxy::Impl {
public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Binding to port 0 let the system pick a free port, so the real number has to be asked for.
    // The acceptor already listens here, so clients may connect as soon as the constructor
    // returns.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Once the join returns no coroutine is running. Those still suspended are destroyed with the
  // context, and their sockets with them.
  ~Impl() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  int tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(proxyTuple);
      if (error) {
        co_return;
      }
      // The socket is shared because both pumps and closeBoth use it, and either pump may end
      // last.
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> answer(tcp::socket &client, int status) {
    // A named local, since the write only borrows the bytes until it completes.
    const std::string text = proxyStatusLine(status);
    co_await asio::async_write(client, asio::buffer(text), proxyTuple);
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    client.close(ignored);
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    // The request head; the client sends nothing more before the answer.
    asio::streambuf buffer;
    auto [readError, count] =
        co_await asio::async_read_until(*client, buffer, "\r\n\r\n", proxyTuple);
    if (readError) {
      co_return;
    }
    // `count` ends just after the blank line, while the buffer may hold more than that.
    std::string head(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + count);
    Request request;
    const auto firstEnd = head.find("\r\n");
    const std::string first = head.substr(0, firstEnd);
    // "CONNECT relay.kestro.test:443 HTTP/1.1" has its spaces at 7 and 29, so the method is the
    // first 7 characters and the target the 21 from position 8.
    const auto space = first.find(' ');
    const auto secondSpace = first.find(' ', space + 1);
    const std::string method = first.substr(0, space);
    request.target = first.substr(space + 1, secondSpace - space - 1);
    std::size_t lineStart = firstEnd + 2;
    // The head ends with an empty line, so each search finds a line end; that last line has no
    // colon and is passed over.
    while (lineStart < head.size()) {
      const auto lineEnd = head.find("\r\n", lineStart);
      const std::string line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      const auto colon = line.find(':');
      if (colon != std::string::npos &&
          text::asciiEqualsIgnoringCase(line.substr(0, colon), "proxy-authorization")) {
        // The value is kept without its surrounding blanks; if the header is repeated, the last
        // one counts.
        request.authorization = std::string(text::trimmedBlanksAndTabs(line.substr(colon + 1)));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before any answer, so refused and hung-up requests are listed too, and a client
      // holding its answer can already find its request.
      requests_.push_back(request);
    }
    if (options_.hangUp) {
      boost::system::error_code ignored;
      client->close(ignored);
      co_return;
    }
    if (method != "CONNECT") {
      co_await answer(*client, 405);
      co_return;
    }
    // Checked ahead of the credentials: with both options set the client gets this status and not
    // 407.
    if (options_.refuseWith) {
      co_await answer(*client, *options_.refuseWith);
      co_return;
    }
    // A request without the header holds no value, which differs from any required one, so it is
    // refused as well.
    if (options_.requiredAuthorization && request.authorization != options_.requiredAuthorization) {
      const std::string text =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(text), proxyTuple);
      co_return;
    }
    // The last colon splits off the port, so "[::1]:443" becomes "[::1]" and then, without its
    // brackets, "::1".
    std::string host = request.target.substr(0, request.target.rfind(':'));
    if (host.size() >= 2 && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
    }
    auto route = options_.routes.find(host);
    if (route == options_.routes.end()) {
      co_await answer(*client, 502);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io_);
    // The server is reached before the 200 is sent, so a dead route shows as a 502 and not as a
    // tunnel that breaks.
    auto [connectError] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), route->second.port), proxyTuple);
    if (connectError) {
      co_await answer(*client, 502);
      co_return;
    }
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [writeError, written] =
        co_await asio::async_write(*client, asio::buffer(granted), proxyTuple);
    if (writeError) {
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      ++tunnels_;
    }
    // Holds both sockets, so they live as long as either pump does. Closing them also ends the
    // other pump's pending operation, and that pump then calls this a second time, where errors
    // are ignored.
    auto closeBoth = std::make_shared<std::function<void()>>([client, upstream] {
      boost::system::error_code ignored;
      client->close(ignored);
      upstream->close(ignored);
    });
    if (!route->second.tls) {
      asio::co_spawn(io_, proxyPump(*client, *upstream, closeBoth), asio::detached);
      co_await proxyPump(*upstream, *client, closeBoth);
      co_return;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(route->second.tls->certificatePEM));
    context->use_private_key(asio::buffer(route->second.tls->privateKeyPEM), ssl::context::pem);
    // Layered on the client's socket by reference; the handshake follows the clear 200 because the
    // client starts TLS inside the tunnel.
    auto secure = std::make_shared<ssl::stream<tcp::socket &>>(*client, *context);
    auto [handshakeError] = co_await secure->async_handshake(ssl::stream_base::server, proxyTuple);
    if (handshakeError) {
      (*closeBoth)();
      co_return;
    }
    // The clear side outlives both pumps: each holds what it uses.
    auto toServer = [](std::shared_ptr<ssl::context> context,
                       std::shared_ptr<ssl::stream<tcp::socket &>> secure,
                       std::shared_ptr<tcp::socket> upstream,
                       std::shared_ptr<std::function<void()>> closeBoth) -> asio::awaitable<void> {
      (void)context; // the TLS context outlives the stream that uses it
      // The pump takes references, so this frame's parameters keep the stream and its context
      // alive. They are parameters and not captures because captures would vanish with the lambda
      // when `serve` returns.
      co_await proxyPump(*secure, *upstream, closeBoth);
    };
    // Both directions use the same TLS stream without a strand, which works because a single
    // thread runs the context.
    asio::co_spawn(io_, toServer(context, secure, upstream, closeBoth), asio::detached);
    co_await proxyPump(*upstream, *secure, closeBoth);
  }

  Options options_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Started in the constructor's body, when the mutex and the records below already exist.
  std::thread thread_;
  // Guards `tunnels_` and `requests_`, written on the proxy's thread and read from others.
  mutable std::mutex mutex_;
  int tunnels_ = 0;
  std::vector<Request> requests_;
};

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const { return impl_->port(); }

// The user info is inserted as given, so characters special in a URL must already be escaped.
std::string ConnectProxy::url(const std::string &userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port());
}

int ConnectProxy::tunnels() const { return impl_->tunnels(); }

std::vector<ConnectProxy::Request> ConnectProxy::requests() const { return impl_->requests(); }

} // namespace kestro::testing
