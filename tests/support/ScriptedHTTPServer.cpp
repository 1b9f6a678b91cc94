/*
 * Answers HTTP requests by fixed routes and keeps a record of what arrived. `acceptLoop` runs on
 * one thread, numbers each connection from 1 and gives it a thread in `serve`, which parses a
 * request, records it, answers it and loops for the next one. The records, sockets and threads are
 * shared under `mutex_`, while the flags and counters are atomics. The destructor stops accepting
 * first, then shuts the connections down and joins their threads.
 */
#include "support/ScriptedHTTPServer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>

namespace kestro::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lowered(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

void writeAll(tcp::socket &socket, const std::string &text) {
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(text), ignored);
}

} // namespace

std::vector<std::string> ScriptedHTTPServer::Request::values(const std::string &name) const {
  std::vector<std::string> out;
  for (const auto &[key, value] : headers) {
    if (lowered(key) == lowered(name)) {
      out.push_back(value);
    }
  }
  return out;
}

ScriptedHTTPServer::ScriptedHTTPServer() {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 let the system choose, so the real number is known only after `bind`. The thread starts
  // last because `acceptLoop` needs the listening acceptor.
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  // Set before the waker connects: `acceptLoop` looks at it right after `accept` returns, and
  // without it would serve the waker as a client and block again.
  stopping_ = true;
  {
    // Wakes the blocked accept.
    asio::io_context io;
    tcp::socket waker(io);
    boost::system::error_code ignored;
    waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  }
  // Once this thread is gone, no socket or connection thread can be added behind the sweep below.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto &socket : sockets_) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Joined outside the lock, because a serving thread may need `mutex_` on its way out and the
    // two would wait for each other for ever.
    threads.swap(threads_);
  }
  for (auto &thread : threads) {
    thread.join();
  }
}

std::vector<ScriptedHTTPServer::Request> ScriptedHTTPServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::string> ScriptedHTTPServer::pageReport(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Works on a copy, so `mutex_` is free while this searches and sleeps. A bound of zero gives
    // nothing even when the report is already there.
    for (const auto &request : requests()) {
      if (!request.target.starts_with("/report?")) {
        continue;
      }
      // encodeURIComponent's escapes, undone.
      std::string text;
      const std::string_view escaped = std::string_view(request.target).substr(8);
      for (std::size_t i = 0; i < escaped.size(); ++i) {
        // The text `echo%3Aping` becomes `echo:ping`. A '%' without two characters after it is
        // copied as it stands.
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
          text += static_cast<char>(std::stoi(std::string(escaped.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          text += escaped[i];
        }
      }
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::vector<int> ScriptedHTTPServer::closedByPeer() const {
  std::lock_guard lock(mutex_);
  return closedByPeer_;
}

std::vector<std::string> ScriptedHTTPServer::unparsed() const {
  std::lock_guard lock(mutex_);
  return unparsed_;
}

void ScriptedHTTPServer::acceptLoop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    // Comes before the error check and the count, so the waker gets no connection number.
    if (stopping_) {
      return;
    }
    if (ec) {
      continue;
    }
    const int number = ++connections_;
    std::lock_guard lock(mutex_);
    // The server keeps its own reference until it is destroyed, so a return from `serve` does not
    // by itself close the connection; a route that wants it closed calls `shutdown`.
    sockets_.push_back(socket);
    threads_.emplace_back([this, socket, number] { serve(socket, number); });
  }
}

namespace {

// A page that opens a WebSocket to /ws-echo on its own origin offering two protocols, sends
// "ping" and shows the answer with the chosen protocol, and reports what it shows to /report so
// a test can wait for it in real time.
const std::string &webSocketPage() {
  static const std::string page =
      "<!doctype html><html><body><div id=\"out\">waiting</div><script>"
      "const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + "
      "location.host + '/ws-echo', ['chat.v1', 'chat.v2']);"
      "const report = (text) => { document.getElementById('out').textContent = text; "
      "fetch('/report?' + encodeURIComponent(text)); };"
      "ws.onopen = () => ws.send('ping');"
      "ws.onmessage = (e) => report('echo:' + e.data + ' protocol:' + ws.protocol);"
      "ws.onerror = () => report('failed');"
      "</script></body></html>";
  return page;
}

// Accepts the upgrade (choosing "chat.v2" when offered) and echoes until the client closes.
void echoWebSocket(tcp::socket &socket, http::request<http::string_body> upgrade) {
  namespace websocket = boost::beast::websocket;
  const bool offered = std::string(upgrade[http::field::sec_websocket_protocol]).find("chat.v2") !=
                       std::string::npos;
  websocket::stream<tcp::socket &> ws(socket);
  // Has to be set before `accept`, which sends the answer that this changes.
  ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type &response) {
    if (offered) {
      response.set(http::field::sec_websocket_protocol, "chat.v2");
    }
  }));
  boost::system::error_code ec;
  // `serve` has already read the handshake request from the socket, so it is passed in instead of
  // being read again.
  ws.accept(upgrade, ec);
  boost::beast::flat_buffer buffer;
  while (!ec) {
    // `read` appends, so a message left in the buffer would be echoed again with the next one.
    buffer.clear();
    ws.read(buffer, ec);
    if (!ec) {
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
    }
  }
}

} // namespace

void ScriptedHTTPServer::serve(std::shared_ptr<tcp::socket> socket, int number) {
  const std::string portText = std::to_string(port_);
  // Lives across requests: a read may take the start of the next request along, and that must
  // still be there on the next turn.
  boost::beast::flat_buffer buffer;
  auto peerGone = [&] {
    std::lock_guard lock(mutex_);
    closedByPeer_.push_back(number);
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(*socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      // The destructor's own shutdown can end the read in the same way and must not count as the
      // peer's doing.
      if (!stopping_) {
        peerGone();
      }
      return;
    }
    if (ec) {
      // Keeps what is left in `buffer`, which need not be the whole request.
      const auto data = buffer.data();
      std::lock_guard lock(mutex_);
      unparsed_.emplace_back(static_cast<const char *>(data.data()), data.size());
      return;
    }
    const auto &message = parser.get();
    Request request;
    request.connection = number;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto &field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its answer finds the request in
      // `requests()`.
      requests_.push_back(request);
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    // A plain request for /ws-echo falls through to the 404. `release` moves the message out, so
    // `message` must not be used after it.
    if (path == "/ws-echo" && boost::beast::websocket::is_upgrade(message)) {
      echoWebSocket(*socket, parser.release());
      return;
    }
    if (path == "/page") {
      writeAll(*socket, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: " +
                            std::to_string(webSocketPage().size()) + "\r\n\r\n" + webSocketPage());
    } else if (path == "/echo") {
      // A HEAD answer keeps the length but sends no body; the client would take "ok" for the start
      // of the next answer.
      writeAll(*socket, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                        "X-Connection: " +
                            std::to_string(number) + "\r\n\r\n" +
                            (request.method == "HEAD" ? "" : "ok"));
    } else if (path == "/overlong") {
      // More than its length: a second answer of its own follows the body in the same write.
      writeAll(*socket,
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Connection: " + std::to_string(number) +
                   "\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
    } else if (path == "/redirect-local" || path == "/redirect-slashes") {
      const std::string location =
          "http://localhost:" + portText + (path == "/redirect-local" ? "/x" : "//evil.example/x");
      writeAll(*socket,
               "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/cookies") {
      writeAll(*socket, "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\n"
                        "Set-Cookie: b=2, c=3; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\n"
                        "Content-Length: 0\r\n\r\n");
    } else if (path == "/informational") {
      writeAll(*socket,
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    } else if (path == "/bad-framing") {
      writeAll(*socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
                        "\r\n5\r\nhello\r\n0\r\n\r\n");
      return;
    } else if (path == "/cut") {
      writeAll(*socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      socket->shutdown(tcp::socket::shutdown_both, ec);
      return;
    } else if (path == "/silent") {
      socket->shutdown(tcp::socket::shutdown_both, ec);
      return;
    } else if (path == "/stream") {
      // No closing zero chunk is sent, so the body stays unfinished; the reads below only wait for
      // the connection to end.
      writeAll(*socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
      char sink[4096];
      while (!ec) {
        socket->read_some(asio::buffer(sink), ec);
      }
      if (!stopping_) {
        peerGone();
      }
      return;
    } else if (path == "/big") {
      const auto at = request.target.find("n=");
      // `stoull` stops at the first non-digit, so `n=5&pace=1` gives 5; without `n=` the body is
      // empty.
      const std::size_t total =
          at == std::string::npos ? 0 : std::stoull(request.target.substr(at + 2));
      writeAll(*socket, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: " +
                            std::to_string(total) + "\r\n\r\n");
      // Non-blocking, so that a full connection shows as `would_block` instead of a silent wait.
      socket->non_blocking(true);
      std::vector<char> piece(64 * 1024);
      std::size_t written = 0;
      while (written < total && !stopping_) {
        const std::size_t size = std::min(piece.size(), total - written);
        for (std::size_t i = 0; i < size; ++i) {
          // 251 does not divide the piece size: the second piece starts at 65536 % 251 = 25, so a
          // lost or repeated piece shifts the pattern.
          piece[i] = static_cast<char>((written + i) % 251);
        }
        std::size_t done = 0;
        while (done < size) {
          const std::size_t n =
              socket->write_some(asio::buffer(piece.data() + done, size - done), ec);
          if (ec == asio::error::would_block) {
            // The connection is full: note it and go on with blocking writes.
            backPressured_ = true;
            // `done` has not moved, so the same bytes are tried again.
            ec = {};
            socket->non_blocking(false);
            continue;
          }
          if (ec) {
            if (!stopping_) {
              peerGone();
            }
            return;
          }
          done += n;
          // Adds up over all /big answers and goes on after a connection first filled.
          bigWritten_ += n;
        }
        written += size;
        if (request.target.find("pace=1") != std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      // The next `http::read` must block, and when the connection never filled the socket is still
      // non-blocking here.
      socket->non_blocking(false);
    } else {
      writeAll(*socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  }
}

} // namespace kestro::testing
