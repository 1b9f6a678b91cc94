/*
 * Runs a blocking WebSocket server with one accept thread and one further thread per connection.
 * The accept loop hands each socket to serve, which registers it, and run then reads the upgrade
 * request, records it, asks the decide callback and either refuses, stays silent or passes a
 * session to the handler. One mutex guards the stop flag, the registered sockets and the recorded
 * requests. Shutdown depends on that registry: the destructor sets the flag, shuts the registered
 * sockets down to unblock their threads, wakes the accept loop and then joins everything.
 */
#include "support/WebSocketTestServer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "util/Text.hpp"

namespace kestro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The lookup is case-sensitive and the stored names are lower-case, so "host" finds a header that
// "Host" misses.
std::optional<std::string> WebSocketTestServer::Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

class WebSocketTestServer::Impl {
public:
  explicit Impl(Options options)
      : options_(std::move(options)), acceptor_(io_), tls_(ssl::context::tls_server) {
    // Port 0 lets the system pick a free port, so servers running side by side do not collide; the
    // chosen number is read back below.
    const tcp::endpoint endpoint(asio::ip::make_address(options_.address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (options_.tls) {
      tls_.use_certificate_chain(asio::buffer(options_.tls->certificatePEM));
      tls_.use_private_key(asio::buffer(options_.tls->privateKeyPEM), ssl::context::pem);
    }
    // Started last, because the accept loop and its connections use the acceptor and the TLS
    // context set up above.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      // Flag and shutdown share one lock with enlist, so a socket is either in live_ and shut down
      // here, or turned away by enlist afterwards.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto *socket : live_) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    stopped_.notify_all();
    {
      // Wakes the blocking accept.
      tcp::socket wake(io_);
      boost::system::error_code ignored;
      wake.connect(tcp::endpoint(asio::ip::make_address(options_.address), port_), ignored);
      // The accept thread is joined before threads_ is walked: it is the one that appends to
      // threads_, which has no lock of its own.
      acceptThread_.join();
    }
    for (auto &thread : threads_) {
      thread.join();
    }
  }

  std::uint16_t port() const { return port_; }
  bool secure() const { return options_.tls.has_value(); }
  std::string hostForURL() const {
    return options_.address.find(':') == std::string::npos ? options_.address
                                                           : "[" + options_.address + "]";
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int connections() const { return connections_; }

  // Lets shutdown reach a socket blocked in a read; false when the server is stopping.
  bool enlist(tcp::socket &socket) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    live_.insert(&socket);
    return true;
  }

  void dismiss(tcp::socket &socket) {
    std::lock_guard lock(mutex_);
    live_.erase(&socket);
  }

  void waitForStop() {
    std::unique_lock lock(mutex_);
    // The predicate covers a stop that came before the wait as well as spurious wakeups.
    stopped_.wait(lock, [this] { return stopping_; });
  }

private:
  template <class Ws> class SessionImpl;

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        // Checked before the accept result, so the destructor's wake-up connection is neither
        // counted nor served.
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return;
        }
      }
      if (ec) {
        continue;
      }
      // Counted before any handshake, so connections that later fail TLS or are refused are
      // included.
      ++connections_;
      threads_.emplace_back([this, socket = std::move(socket)]() mutable {
        if (secure()) {
          serve(websocket::stream<ssl::stream<tcp::socket>>(std::move(socket), tls_));
        } else {
          serve(websocket::stream<tcp::socket>(std::move(socket)));
        }
      });
    }
  }

  // Owns the stream for the whole connection. live_ holds a plain pointer into it, so dismiss has
  // to run before ws goes out of scope; catching exceptions here guarantees that for a failed
  // handshake or a throwing handler.
  template <class Ws> void serve(Ws ws) {
    auto &socket = beast::get_lowest_layer(ws);
    if (!enlist(socket)) {
      return;
    }
    try {
      run(ws);
    } catch (const std::exception &) {
      // A broken connection ends the session; tests see it from the client side.
    }
    dismiss(socket);
  }

  template <class Ws> void run(Ws &ws) {
    constexpr bool tls = std::is_same_v<Ws, websocket::stream<ssl::stream<tcp::socket>>>;
    if constexpr (tls) {
      ws.next_layer().handshake(ssl::stream_base::server);
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    http::read(ws.next_layer(), buffer, upgrade);
    Request request;
    request.target = std::string(upgrade.target());
    for (const auto &field : upgrade) {
      // A repeated header keeps the last value, since each assignment replaces the one before.
      request.headers[text::asciiLowercased(field.name_string())] = std::string(field.value());
    }
    {
      // Recorded before decide runs, so refused and unanswered requests also show up in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Runs on the connection's thread without the lock, so decide and handler may be called
    // concurrently and must guard whatever they share.
    const Answer answer = options_.decide(request);
    if (answer.silent) {
      waitForStop();
      return;
    }
    if (answer.status != 101) {
      // The version 11 means HTTP/1.1.
      http::response<http::string_body> refusal{static_cast<http::status>(answer.status), 11};
      refusal.body() = answer.body;
      for (const auto &[name, value] : answer.headers) {
        refusal.set(name, value);
      }
      refusal.keep_alive(false);
      // Comes after the body is set, because it derives Content-Length from it.
      refusal.prepare_payload();
      http::write(ws.next_layer(), refusal);
      return;
    }
    // The decorator must be in place before accept, which builds and sends the 101 response.
    ws.set_option(websocket::stream_base::decorator(
        [headers = answer.headers](websocket::response_type &response) {
          for (const auto &[name, value] : headers) {
            response.set(name, value);
          }
        }));
    // Allows messages up to 67108864 bytes (64 MiB); a larger one makes read() report the end of
    // the session.
    ws.read_message_max(64 * 1024 * 1024);
    // Takes the request already read above, so accept does not wait for another one.
    ws.accept(upgrade);
    // Stays in scope past the close below, which matters because the stream's control callback
    // points into it.
    SessionImpl<Ws> session(ws, std::move(request), *this);
    options_.handler(session);
    if (ws.is_open()) {
      boost::system::error_code ignored;
      ws.close(websocket::close_code::normal, ignored);
    }
  }

  Options options_;
  asio::io_context io_; // sockets live here; every operation on them is synchronous
  tcp::acceptor acceptor_;
  ssl::context tls_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};

  // Guards stopping_, live_ and requests_.
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<tcp::socket *> live_;
  std::vector<Request> requests_;
};

template <class Ws> class WebSocketTestServer::Impl::SessionImpl final : public Session {
public:
  SessionImpl(Ws &ws, Request request, Impl &server) : ws_(ws), server_(server) {
    request_ = std::move(request);
    // Beast calls this while it is reading, so pings_ stays unchanged as long as the handler does
    // not read.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        ++pings_;
      }
    });
  }

  std::optional<Message> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        clientCloseCode_ = static_cast<int>(ws_.reason().code);
      }
      return std::nullopt;
    }
    return Message{beast::buffers_to_string(buffer.data()), ws_.got_text()};
  }

  void send(std::string_view bytes, bool text) override {
    ws_.text(text);
    boost::system::error_code ignored;
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ignored);
  }

  void close(int code, std::string_view reason) override {
    websocket::close_reason closeReason;
    if (code != 0) {
      closeReason.code = static_cast<std::uint16_t>(code);
      // The reason travels only with a code, so with code 0 it is dropped.
      closeReason.reason = std::string(reason);
    }
    boost::system::error_code ignored;
    ws_.close(closeReason, ignored);
  }

  void drop() override {
    boost::system::error_code ignored;
    // Closes the TCP socket beneath the WebSocket and TLS layers, so neither sends its own
    // goodbye.
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void shutdownRead() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_receive, ignored);
  }

  void hold() override { server_.waitForStop(); }

private:
  Ws &ws_;
  Impl &server_;
};

WebSocketTestServer::WebSocketTestServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

WebSocketTestServer::~WebSocketTestServer() = default;

std::uint16_t WebSocketTestServer::port() const { return impl_->port(); }

std::string WebSocketTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->secure() ? "wss://" : "ws://") +
         (host.empty() ? impl_->hostForURL() : std::string(host)) + ":" +
         std::to_string(impl_->port()) + std::string(path);
}

std::vector<WebSocketTestServer::Request> WebSocketTestServer::requests() const {
  return impl_->requests();
}

int WebSocketTestServer::connections() const { return impl_->connections(); }

} // namespace kestro::testing
