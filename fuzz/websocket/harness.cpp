// The WebSocket client against a loopback server that sends the input: after a proper upgrade
// answer, as the frames that follow it; or, when the first byte's high bit is set, as the
// upgrade answer itself. The server then closes its side.
//
// The client either fails to open with a handshake failure or reads messages until it fails
// with a close or an I/O error; no message it hands over is longer than its limit or, as text,
// ill-formed UTF-8; and it always comes to that end, whatever the server left unfinished.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "connector_kit/net/BeastWebSocket.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "util/Base64.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint64_t messageLimit = 256;

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
};

Rig &rig() {
  static Rig shared;
  return shared;
}

std::string acceptKey(const std::string &key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char *>(joined.data()), joined.size(), digest.data());
  return Base64::encode(
      std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

Awaitable<void> serve(tcp::acceptor &acceptor, std::string bytes, bool asHandshake) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code error;
  asio::streambuf buffer;
  const std::size_t head = co_await asio::async_read_until(
      socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  std::string answer;
  if (!asHandshake && !error) {
    const std::string request(asio::buffers_begin(buffer.data()),
                              asio::buffers_begin(buffer.data()) + head);
    const std::string lower = text::asciiLowercased(request);
    const auto at = lower.find("\r\nsec-websocket-key:");
    std::string key;
    if (at != std::string::npos) {
      const auto start = request.find_first_not_of(' ', at + 20);
      key = request.substr(start, request.find("\r\n", start) - start);
    }
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
             acceptKey(key) + "\r\nX-Protocol-Version: 3.9\r\n\r\n";
  }
  answer += bytes;
  co_await asio::async_write(socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(tcp::socket::shutdown_send, error);
  std::array<char, 512> drain{};
  error.clear();
  while (!error) {
    co_await socket.async_read_some(asio::buffer(drain),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
}

Awaitable<void> client(const std::string &url) {
  BeastWebSocketOptions options;
  options.maxMessageSize = messageLimit;
  options.handshakeTimeout = std::chrono::milliseconds(2000);
  options.closeTimeout = std::chrono::milliseconds(300);
  options.clock = Clock::system();
  std::unique_ptr<BeastWebSocket> socket;
  try {
    WebSocketHeaders none;
    socket = co_await BeastWebSocket::connect(url, std::move(none), options);
  } catch (const WebSocketHandshakeFailed &) {
    co_return;
  }
  try {
    for (;;) {
      const BeastWebSocket::Message message = co_await socket->receive();
      if (message.bytes.size() > messageLimit ||
          (message.text && !text::isValidUTF8(message.bytes))) {
        fuzz::fail();
      }
    }
  } catch (const WebSocketClosed &) {
  } catch (const WebSocketIOError &) {
  }
}

} // namespace

KESTRO_FUZZ_TARGET(websocket) {
  const fuzz::Input input(data, size);
  Rig &shared = rig();
  bool served = false;
  bool ended = false;
  asio::co_spawn(shared.io,
                 serve(shared.acceptor, std::string(input.rest), (input.selector & 0x80) != 0),
                 [&](std::exception_ptr) { served = true; });
  asio::co_spawn(shared.io, client(shared.url), [&](std::exception_ptr failure) {
    if (failure) {
      fuzz::fail();
    }
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(served && ended) && std::chrono::steady_clock::now() < deadline) {
    shared.io.restart();
    shared.io.run_for(std::chrono::milliseconds(10));
  }
  if (!served || !ended) {
    fuzz::fail();
  }
  return 0;
}
