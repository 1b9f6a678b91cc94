/*
 * Plays the phone's end of one remote terminal session as a single coroutine. It connects to the
 * relay, upgrades to a WebSocket under the preview's host name, then reads frames until the
 * awaited text appears, the stream ends or the timer closes the socket. The first frame must be
 * the hello; after it the same cipher object opens incoming frames and seals outgoing ones. Typed
 * input waits for the end of the replay. Session output goes to standard output and is also
 * gathered for the text search.
 */
#include "phone-sim/TerminalWord.hpp"

#include <chrono>
#include <iostream>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalMessage.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Awaits with this token hand back the error as the first tuple element and do not throw, so a
// failed read can end the loop normally and other failures get a message of their own.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

void event(const Json &line) {
  std::cerr << line.dump() << '\n';
  std::cerr.flush();
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

} // namespace

std::string unescapedInput(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; testing for it here also
    // keeps the ++i below in range.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'e':
      out += '\x1b';
      break;
    case '\\':
      out += '\\';
      break;
    default:
      // An unknown escape is kept whole: \q stays two characters.
      out += '\\';
      out += text[i];
    }
  }
  return out;
}

asio::awaitable<int> terminalAttach(TerminalAttachCall call) {
  auto relay = boost::urls::parse_absolute_uri(call.state.relayURL);
  if (!relay) {
    throw Error("the state's relay is not a URL: " + call.state.relayURL);
  }
  const std::string port = relay->has_port() ? std::string(relay->port()) : "80";
  // One fresh token feeds the cipher here and the cn parameter of the URL below; the two must stay
  // the same value.
  const std::string nonce = TerminalCipher::newToken();
  TerminalCipher cipher(call.state.pairKey.derived(PairKey::Purpose::remoteControl), call.agentId,
                        call.sessionId, nonce, TerminalCipher::Role::phone);

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string relayHost(relay->host_address());
  auto [resolveError, endpoints] = co_await resolver.async_resolve(relayHost, port, asTuple);
  if (resolveError) {
    throw Error("cannot resolve the relay: " + resolveError.message());
  }
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(executor);
  auto [connectError, endpoint] =
      co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asTuple);
  if (connectError) {
    throw Error("cannot reach the relay: " + connectError.message());
  }
  beast::error_code noDelayError;
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), noDelayError);
  ws->read_message_max(32 * 1024 * 1024);
  // The whole run is bounded: past the time-out the connection is dropped.
  auto timedOut = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // The clock starts once TCP is connected and covers the handshake and the session; a timeout of
  // 1.5 becomes 1500 ms.
  timer->expires_after(std::chrono::milliseconds(static_cast<long>(call.timeout * 1000)));
  // Cancelling the timer also runs this handler, but with an error, so only a real expiry closes
  // the socket. The flag is set before the close so that the read that then fails is reported as a
  // time-out.
  timer->async_wait([ws, timedOut](boost::system::error_code error) {
    if (!error) {
      *timedOut = true;
      beast::get_lowest_layer(*ws).close();
    }
  });
  const std::string target = "/term/attach?id=" + call.sessionId + "&cn=" + nonce;
  // TCP goes to the relay while the Host header names the preview: p1 with port 8080 gives
  // p1.preview.localhost:8080.
  const std::string host = call.previewId + ".preview.localhost:" + port;
  auto [handshakeError] = co_await ws->async_handshake(host, target, asTuple);
  if (handshakeError) {
    timer->cancel();
    throw Error("the relay refused the terminal: " + handshakeError.message());
  }
  ws->binary(true);

  // The frame is taken by value and so lives in this coroutine until the write is done; the asio
  // buffer only points at it.
  const auto send = [ws](Bytes frame) -> asio::awaitable<void> {
    const asio::const_buffer bytes = asio::buffer(frame);
    auto [error, written] = co_await ws->async_write(bytes, asTuple);
    if (error) {
      throw Error("cannot send: " + error.message());
    }
  };

  std::string output;
  bool sawHello = false;
  bool sawUntil = false;
  int exitStatus = 1;
  beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer, so the previous message has to go first.
    buffer.clear();
    auto [readError, read] = co_await ws->async_read(buffer, asTuple);
    if (readError) {
      if (*timedOut) {
        event(Json{{"event", "timeout"}});
      } else {
        const auto &reason = ws->reason();
        event(Json{{"event", "close"},
                   {"code", static_cast<int>(reason.code)},
                   {"reason", std::string(reason.reason.data(), reason.reason.size())}});
        // When a text is awaited, a stream that ends first is a failure; otherwise its end is the
        // expected outcome. A time-out leaves the initial 1.
        exitStatus = call.until ? 1 : 0;
      }
      break;
    }
    const auto data = static_cast<const std::uint8_t *>(buffer.data().data());
    const Bytes frame(data, data + buffer.size());
    if (!sawHello) {
      cipher.openHello(frame);
      sawHello = true;
      // The resize is the first frame sealed, ahead of any input.
      if (call.size) {
        Bytes sealed = cipher.seal(TerminalMessage::resize(call.size->first, call.size->second));
        auto sending = send(std::move(sealed));
        co_await std::move(sending);
      }
      continue;
    }
    const TerminalMessage message = cipher.open(frame);
    if (const auto *out = std::get_if<TerminalMessage::Output>(&message.value())) {
      const std::string text(out->data.begin(), out->data.end());
      std::cout << text;
      std::cout.flush();
      output += text;
    } else if (std::holds_alternative<TerminalMessage::ReplayEnd>(message.value())) {
      event(Json{{"event", "replayEnd"}});
      for (const auto &input : call.inputs) {
        Bytes sealed = cipher.seal(TerminalMessage::input(bytesOf(unescapedInput(input))));
        auto sending = send(std::move(sealed));
        co_await std::move(sending);
      }
      if (call.tamper) {
        Bytes sealed = cipher.seal(TerminalMessage::input(bytesOf("tampered\n")));
        // The bit is flipped after sealing, so the frame is damaged and not the text inside it; a
        // sealed frame of 41 bytes changes at index 20.
        sealed[sealed.size() / 2] ^= 0x01;
        auto sending = send(std::move(sealed));
        co_await std::move(sending);
      }
    } else if (const auto *lock = std::get_if<TerminalMessage::Lock>(&message.value())) {
      event(Json{{"event", "lock"}, {"armed", lock->armed}});
    } else if (const auto *exit = std::get_if<TerminalMessage::Exit>(&message.value())) {
      event(Json{{"event", "exit"}, {"code", exit->code}});
    }
    // The search covers all output so far, so a text split over two frames is found: "rea" then
    // "dy" matches "ready". A match during the replay ends the loop before any input is sent.
    if (call.until && output.find(*call.until) != std::string::npos) {
      sawUntil = true;
      break;
    }
  }
  // A pending wait would hold the socket and keep the event loop busy until it expired.
  timer->cancel();
  if (sawUntil) {
    // Only this way out of the loop finds the stream still open, so only here is it closed with a
    // handshake, whose error does not change the result.
    auto [closeError] = co_await ws->async_close(websocket::close_code::normal, asTuple);
    (void)closeError;
    exitStatus = 0;
  }
  co_return exitStatus;
}

} // namespace kestro::sim
