#include "connector_kit/net/BeastWebSocket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "async/Async.hpp"
#include "async/RunOn.hpp"
#include "connector_kit/net/BeastWebSocketSession.hpp"
#include "connector_kit/net/StreamConnector.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "util/BuildConfig.hpp"
#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast_detail::Piece;
using beast_detail::pieceSize;
using beast_detail::Strand;
using beast_detail::Target;
using beast_detail::WriteOp;

namespace {

Target parseWebSocketTarget(std::string_view url) {
  try {
    return URLTarget::parse(url, "ws", "wss");
  } catch (const InvalidURLTarget &refused) {
    throw InvalidWebSocketRequest(refused.what());
  }
}

void checkHeaders(const WebSocketHeaders &headers) {
  for (const auto &[name, value] : headers) {
    const bool nameOK = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return c > 0x20 && c < 0x7f && c != ':';
    });
    const bool valueOK = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!nameOK || !valueOK) {
      throw InvalidWebSocketRequest("header \"" + text::repairedUTF8(name) +
                                    "\" has a name or value that cannot be sent");
    }
  }
}

class WatchedSocket;

// A read of the socket under a WebSocket whose byte count the socket learns before the reader.
template <class Handler> struct CountedRead {
  Handler handler;
  WatchedSocket *socket;
  void operator()(beast::error_code ec, std::size_t count);
};

// A read into the socket's read-ahead buffer on behalf of a smaller read, which gets what fits.
template <class Handler, class Buffers> struct FilledRead {
  Handler handler;
  WatchedSocket *socket;
  Buffers into;
  void operator()(beast::error_code ec, std::size_t count);
};

} // namespace
} // namespace kestro

// The counted read carries its reader's executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, kestro::CountedRead<Handler>, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type
  get(const kestro::CountedRead<Handler> &read,
      const DefaultCandidate &candidate = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
  }
};

template <template <typename, typename> class Associator, class Handler, class Buffers,
          class DefaultCandidate>
struct boost::asio::associator<Associator, kestro::FilledRead<Handler, Buffers>,
                               DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type
  get(const kestro::FilledRead<Handler, Buffers> &read,
      const DefaultCandidate &candidate = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
  }
};

namespace kestro {
namespace {

// The TCP socket under a WebSocket, with the start of the teardown made visible. Beast tears
// the connection down after every closing handshake, also the one it starts itself when the
// peer breaks the protocol, and then waits for the peer to end TCP with no limit of its own.
// The session bounds that wait by its close time-out on its own clock; once the wait is cut
// short the teardown counts as done, so the read reports the peer's close or the violation
// rather than the closed socket.
class WatchedSocket {
public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit WatchedSocket(const Strand &strand) : socket_(strand) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket &next_layer() noexcept { return socket_; }
  lowest_layer_type &lowest_layer() noexcept { return socket_.lowest_layer(); }

  // Beast reads small frames through a buffer of 1,536 bytes: such reads are served from a
  // read-ahead buffer filled by one system call, so that a burst of small frames costs a few
  // system calls instead of one per few frames. Reads as large as that buffer (TLS records) go
  // straight to the socket.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers &buffers, Token &&token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers &into) {
          using Handler = std::decay_t<decltype(handler)>;
          const std::size_t wanted = asio::buffer_size(into);
          if (wanted > 0 && aheadBegin_ < aheadEnd_) {
            const std::size_t count = takeAhead(into);
            asio::post(socket_.get_executor(),
                       beast::bind_front_handler(std::move(handler), beast::error_code{}, count));
          } else if (wanted == 0 || wanted >= readAheadSize) {
            socket_.async_read_some(into, CountedRead<Handler>{std::move(handler), this});
          } else {
            if (!ahead_) {
              ahead_ = std::make_unique_for_overwrite<char[]>(readAheadSize);
            }
            socket_.async_read_some(asio::buffer(ahead_.get(), readAheadSize),
                                    FilledRead<Handler, Buffers>{std::move(handler), this, into});
          }
        },
        token, buffers);
  }

  // The read-ahead buffer now holds `count` bytes; moves what fits into `into`.
  template <class Buffers> std::size_t filled(std::size_t count, const Buffers &into) {
    aheadBegin_ = 0;
    aheadEnd_ = count;
    return takeAhead(into);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers &buffers, Token &&token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Runs on the session's strand when a teardown begins.
  std::function<void()> onTeardown;

  void teardownBegins() {
    if (onTeardown) {
      onTeardown();
    }
  }
  void closeQuietly() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Bounds what the upgrade may read: Beast reads a refused upgrade's answer into a buffer of
  // its own without limit wherever its parser has no limit (a chunk line, the trailer). Past
  // the budget the socket is closed, which ends the upgrade. None: no bound.
  void limitReads(std::optional<std::size_t> budget) {
    if (budget) {
      overBudget_ = false;
    }
    budget_ = budget;
  }
  bool overBudget() const { return overBudget_; }

  void counted(std::size_t count) {
    if (!budget_) {
      return;
    }
    if (count > *budget_) {
      budget_ = 0;
      overBudget_ = true;
      closeQuietly();
      return;
    }
    *budget_ -= count;
  }

private:
  static constexpr std::size_t readAheadSize = 16 * 1024;

  template <class Buffers> std::size_t takeAhead(const Buffers &into) {
    const std::size_t count =
        asio::buffer_copy(into, asio::buffer(ahead_.get() + aheadBegin_, aheadEnd_ - aheadBegin_));
    aheadBegin_ += count;
    return count;
  }

  tcp::socket socket_;
  std::optional<std::size_t> budget_;
  bool overBudget_ = false;
  // Bytes read from the socket and not yet handed to a reader: [aheadBegin_, aheadEnd_).
  std::unique_ptr<char[]> ahead_;
  std::size_t aheadBegin_ = 0;
  std::size_t aheadEnd_ = 0;
};

template <class Handler>
void CountedRead<Handler>::operator()(beast::error_code ec, std::size_t count) {
  socket->counted(count);
  std::move(handler)(ec, count);
}

template <class Handler, class Buffers>
void FilledRead<Handler, Buffers>::operator()(beast::error_code ec, std::size_t count) {
  socket->counted(count);
  const std::size_t handed = socket->filled(count, into);
  std::move(handler)(ec, handed);
}

// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket &socket, Handler &&handler) {
  socket.teardownBegins();
  websocket::async_teardown(
      role, socket.next_layer(),
      [&socket, handler = std::forward<Handler>(handler)](beast::error_code) mutable {
        socket.closeQuietly();
        std::move(handler)(beast::error_code{});
      });
}

template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<WatchedSocket> &stream, Handler &&handler) {
  stream.next_layer().teardownBegins();
  beast::async_teardown(
      role, stream, [&stream, handler = std::forward<Handler>(handler)](beast::error_code) mutable {
        stream.next_layer().closeQuietly();
        std::move(handler)(beast::error_code{});
      });
}

// Beast's parser takes an upgrade answer of at most 8 KiB of head and 8 MiB of body; with the
// framing of a chunked body and the TLS records around it, this is more than any such answer.
constexpr std::size_t maxUpgradeAnswer = 9 * 1024 * 1024;

using PlainStream = websocket::stream<WatchedSocket>;
using TLSStream = websocket::stream<ssl::stream<WatchedSocket>>;

} // namespace

namespace {

template <class Ws> class StreamSession final : public BeastWebSocket::Session {
  static constexpr bool tls = std::is_same_v<Ws, TLSStream>;

public:
  StreamSession(Strand strand, BeastWebSocketOptions options, std::unique_ptr<ssl::context> context)
      : Session(strand, std::move(options)), context_(std::move(context)),
        ws_(makeStream(strand, context_.get())) {
    // The session outlives its stream.
    watchedSocket().onTeardown = [this] { closingTeardownBegins(); };
  }

protected:
  Awaitable<void> handshake(Target target, WebSocketHeaders headers) override {
    auto &socket = beast::get_lowest_layer(ws_);
    const std::string userAgent =
        options_.userAgent.empty() ? std::string("kestro/") + build::version : options_.userAgent;

    StreamRoute route;
    route.host = target.host;
    route.port = target.port;
    route.secure = target.secure;
    if (options_.usesProxy) {
      route.proxy = options_.proxy ? &*options_.proxy : &ProxySettings::system();
    }
    route.userAgent = userAgent;
    StreamSteps steps;
    steps.begin = [this](const char *) { armWatchdog(); };
    steps.fail = [this](const char *step, beast::error_code ec) { failStep(step, ec); };
    try {
      co_await connectStream(socket, resolver_, route, steps);
    } catch (const InvalidStreamRoute &refused) {
      disarmWatchdog();
      throw WebSocketHandshakeFailed(
          std::nullopt, std::make_exception_ptr(InvalidWebSocketRequest(refused.what())));
    } catch (const ProxyTunnelError &) {
      refuseThroughProxy();
    } catch (const ProxySettingError &) {
      refuseThroughProxy();
    }

    if constexpr (tls) {
      auto &stream = ws_.next_layer();
      // Server names go out with SNI; address literals are not sent there.
      boost::system::error_code notAnAddress;
      asio::ip::make_address(target.host, notAnAddress);
      if (notAnAddress && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        failStep("TLS", beast::error_code(static_cast<int>(::ERR_get_error()),
                                          asio::error::get_ssl_category()));
      }
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(target.host));
      armWatchdog();
      auto [tlsError] = co_await stream.async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
      if (tlsError) {
        failStep("TLS", tlsError);
      }
    }

    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers), userAgent](websocket::request_type &request) {
          request.set(http::field::user_agent, userAgent);
          for (const auto &[name, value] : headers) {
            if (!text::asciiEqualsIgnoringCase(name, "host")) {
              request.set(name, value);
            }
          }
        }));
    armWatchdog();
    websocket::response_type response;
    watchedSocket().limitReads(maxUpgradeAnswer);
    auto [upgradeError] = co_await ws_.async_handshake(response, target.hostHeader, target.path,
                                                       asio::as_tuple(asio::use_awaitable));
    watchedSocket().limitReads(std::nullopt);
    if (watchedSocket().overBudget()) {
      failStep("upgrade", asio::error::message_size);
    }
    if (upgradeError) {
      if (!cancelled_ && !timedOut_ && upgradeError == websocket::condition::handshake_failed) {
        // The server answered: its status is what callers react to.
        disarmWatchdog();
        teardown();
        throw WebSocketHandshakeFailed(
            response.result_int(),
            upgradeError == websocket::error::upgrade_declined
                ? nullptr
                : std::make_exception_ptr(WebSocketIOError("upgrade", upgradeError)));
      }
      failStep("upgrade", upgradeError);
    }
    disarmWatchdog();
    if (auto field = response.find(ProtocolVersion::header); field != response.end()) {
      protocolVersion_ = text::repairedUTF8(field->value());
    }
    if (auto field = response.find(http::field::sec_websocket_protocol);
        field != response.end() && !field->value().empty()) {
      subprotocol_ = std::string(field->value());
    }

    ws_.read_message_max(0); // the read loop holds messages to the limit itself
    // Outgoing payloads are masked through Beast's write buffer, one frame and one system call
    // per buffer: pieces of 64 KiB rather than Beast's 4 KiB keep a large message to few writes.
    ws_.write_buffer_bytes(pieceSize);
    // The session bounds the closing handshake and keeps the connection alive on its own
    // clock; Beast's timers stay off.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Control frames arrive during reads, which only run on this session's strand.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pongReceived();
      }
    });
  }

  // Fills one piece: 64 KiB, or less when the message ends first. Reads land in a buffer the
  // connection keeps, and only the bytes read are appended: nothing is cleared ahead of a read.
  Awaitable<Piece> readPiece(std::string &message) override {
    if (!readBuffer_) {
      readBuffer_ = std::make_unique_for_overwrite<char[]>(pieceSize);
    }
    Piece piece;
    std::size_t got = 0;
    while (!piece.messageDone && got < pieceSize) {
      auto [ec, count] = co_await ws_.async_read_some(
          asio::buffer(readBuffer_.get(), pieceSize - got), asio::as_tuple(asio::use_awaitable));
      message.append(readBuffer_.get(), count);
      got += count;
      if (ec) {
        piece.ec = ec;
        if (ec == websocket::error::closed) {
          piece.closeCode = static_cast<int>(ws_.reason().code);
          piece.closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        }
        co_return piece;
      }
      piece.messageDone = ws_.is_message_done();
      piece.text = ws_.got_text();
    }
    co_return piece;
  }

  Awaitable<beast::error_code> writeFrame(const WriteOp &op) override {
    if (op.kind == WriteOp::Kind::ping) {
      auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    ws_.text(op.kind == WriteOp::Kind::text);
    auto [ec, written] =
        co_await ws_.async_write(asio::buffer(op.payload), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  Awaitable<void> closeHandshake() override {
    websocket::close_reason reason; // without a code: a closing frame without one
    if (closeCode_) {
      reason.code = static_cast<std::uint16_t>(*closeCode_);
      reason.reason.assign(closeReason_.data(), std::min<std::size_t>(closeReason_.size(), 123));
    }
    co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  }

  void teardown() noexcept override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

private:
  // The proxy's own refusal or an unusable proxy setting: no HTTP status of the server's.
  [[noreturn]] void refuseThroughProxy() {
    disarmWatchdog();
    if (cancelled_) {
      throw beast_detail::cancellation();
    }
    teardown();
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  }

  WatchedSocket &watchedSocket() {
    if constexpr (tls) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  static Ws makeStream(const Strand &strand, ssl::context *context) {
    if constexpr (tls) {
      return Ws(strand, *context);
    } else {
      return Ws(strand);
    }
  }

  std::unique_ptr<ssl::context> context_;
  Ws ws_;
  std::unique_ptr<char[]> readBuffer_;
};

std::unique_ptr<ssl::context> makeTLSContext(const BeastWebSocketOptions &options) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  if (!options.extraTrustedCertificates.empty()) {
    boost::system::error_code ec;
    context->add_certificate_authority(asio::buffer(options.extraTrustedCertificates), ec);
    if (ec) {
      throw InvalidWebSocketRequest("the extra trusted certificates cannot be read");
    }
  }
  return context;
}

} // namespace

asio::awaitable<std::unique_ptr<BeastWebSocket>>
BeastWebSocket::connect(std::string url, WebSocketHeaders headers, BeastWebSocketOptions options) {
  Target target;
  try {
    target = parseWebSocketTarget(url);
  } catch (...) {
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  }
  co_return co_await connect(std::move(target), std::move(headers), std::move(options));
}

asio::awaitable<std::unique_ptr<BeastWebSocket>>
BeastWebSocket::connect(URLTarget target, WebSocketHeaders headers, BeastWebSocketOptions options) {
  std::unique_ptr<ssl::context> context;
  try {
    if (!target.secure && !net::isLoopbackHost(target.host)) {
      throw InvalidWebSocketRequest("plain ws is only allowed to loopback hosts; use wss");
    }
    checkHeaders(headers);
    if (target.secure) {
      context = makeTLSContext(options);
    }
  } catch (...) {
    throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
  }
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<Session> session;
  if (target.secure) {
    session =
        std::make_shared<StreamSession<TLSStream>>(strand, std::move(options), std::move(context));
  } else {
    session = std::make_shared<StreamSession<PlainStream>>(strand, std::move(options), nullptr);
  }
  co_await runOn(strand, Session::open(session, std::move(target), std::move(headers)));
  co_return std::unique_ptr<BeastWebSocket>(new BeastWebSocket(std::move(session)));
}

BeastWebSocket::BeastWebSocket(std::shared_ptr<Session> session)
    : session_(std::move(session)), taken_(std::make_shared<beast_detail::Taken>()) {}

BeastWebSocket::~BeastWebSocket() { session_->release(); }

const std::optional<std::string> &BeastWebSocket::protocolVersion() const {
  return session_->protocolVersion();
}

const std::optional<std::string> &BeastWebSocket::subprotocol() const {
  return session_->subprotocol();
}

asio::awaitable<void> BeastWebSocket::send(std::string bytes, bool text) {
  if (session_->isClosed()) {
    throw WebSocketClosed(1006, "");
  }
  co_await runOn(session_->strand(), Session::send(session_, std::move(bytes), text));
}

asio::awaitable<BeastWebSocket::Message> BeastWebSocket::receive() {
  for (;;) {
    // After close() nothing more is handed out, taken or not.
    if (session_->isCloseCalled()) {
      throw WebSocketClosed(1006, "");
    }
    {
      const std::lock_guard<std::mutex> held(taken_->lock);
      if (!taken_->messages.empty()) {
        Message message = std::move(taken_->messages.front());
        taken_->messages.pop_front();
        co_return message;
      }
    }
    co_await runOn(session_->strand(), Session::receiveSome(session_, taken_));
  }
}

asio::awaitable<void> BeastWebSocket::ping(std::chrono::milliseconds timeout) {
  co_await runOn(session_->strand(), Session::ping(session_, timeout));
}

void BeastWebSocket::close() noexcept { session_->requestClose(1000, ""); }

void BeastWebSocket::closeWith(std::optional<int> code, std::string reason) noexcept {
  session_->requestClose(code, std::move(reason));
}

void BeastWebSocket::abort() noexcept { session_->requestAbort(); }

bool BeastWebSocket::isClosed() const noexcept { return session_->isClosed(); }

void BeastWebSocket::setMaxMessageSize(std::uint64_t bytes) { session_->setMaxMessageSize(bytes); }

std::optional<int> BeastWebSocket::protocolCloseCode(const std::error_code &code) {
  const std::error_code payload = beast::error_code(websocket::error::bad_frame_payload);
  const std::error_code closed = beast::error_code(websocket::error::closed);
  if (code.category() != payload.category() || code == closed) {
    return std::nullopt;
  }
  return code == payload ? 1007 : 1002;
}

} // namespace kestro
