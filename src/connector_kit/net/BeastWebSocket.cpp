#include "connector_kit/net/BeastWebSocket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <type_traits>
#include <vector>

#include "async/Async.hpp"
#include "async/OneShot.hpp"
#include "protocol/ProtocolVersion.hpp"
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
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::size_t pieceSize = 64 * 1024;
// Messages read ahead of the consumer. Reading continues meanwhile so that pongs and closing
// frames are seen even when nobody is receiving; past this the connection stops reading.
constexpr std::size_t readAheadMessages = 256;
constexpr std::size_t readAheadBytes = 4 * 1024 * 1024;

// Where one URL leads.
struct Target {
  bool secure = false;
  std::string host; // without brackets
  std::uint16_t port = 0;
  std::string path; // path and query, never empty
  std::string hostHeader;
};

Target parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw InvalidWebSocketRequest("not a URL");
  }
  Target target;
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") {
    throw InvalidWebSocketRequest("the scheme must be ws or wss");
  }
  target.secure = scheme == "wss";
  const auto hostType = parsed->host_type();
  target.host = parsed->host_address();
  if (target.host.empty() || hostType == boost::urls::host_type::none ||
      hostType == boost::urls::host_type::ipvfuture) {
    throw InvalidWebSocketRequest("the URL has no host");
  }
  if (hostType == boost::urls::host_type::name) {
    const bool plain = std::all_of(target.host.begin(), target.host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!plain) {
      throw InvalidWebSocketRequest("the host name has characters outside letters, digits, "
                                    "'-', '.' and '_'");
    }
  }
  const std::uint16_t defaultPort = target.secure ? 443 : 80;
  target.port = defaultPort;
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view text = parsed->port();
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        break;
      }
    }
    if (text.size() > 5 || value == 0 || value > 65535) {
      throw InvalidWebSocketRequest("the port is outside 1 to 65535");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  if (!target.secure && !net::isLoopbackHost(target.host)) {
    throw InvalidWebSocketRequest("plain ws is only allowed to loopback hosts; use wss");
  }
  target.path = parsed->encoded_path();
  if (target.path.empty()) {
    target.path = "/";
  }
  if (parsed->has_query()) {
    target.path += "?";
    target.path += parsed->encoded_query();
  }
  target.hostHeader =
      hostType == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  if (target.port != defaultPort) {
    target.hostHeader += ":" + std::to_string(target.port);
  }
  return target;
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

boost::system::system_error cancellation() {
  return boost::system::system_error(asio::error::operation_aborted);
}

// Coroutines on the strand waiting for a change of state: notify() wakes them all and each
// re-checks. A cancelled waiter ends with the cancellation error.
class Waiters {
public:
  asio::awaitable<void> wait() {
    OneShot<void> box;
    boxes_.push_back(box);
    auto onCancel = [box] { box.resumeThrowing(cancellation()); };
    co_await box.value(onCancel);
  }

  void notify() {
    auto boxes = std::exchange(boxes_, {});
    for (const auto &box : boxes) {
      box.resume();
    }
  }

private:
  std::vector<OneShot<void>> boxes_;
};

struct WriteOp {
  enum class Kind { text, binary, ping, close };
  WriteOp(Kind kind, std::string payload) : kind(kind), payload(std::move(payload)) {}
  Kind kind;
  std::string payload;
  // Resumed when the frame is written (a ping's box waits for the pong instead) or failed.
  OneShot<void> done;
  bool abandoned = false;
};

// One read of at most `pieceSize` bytes of the current message.
struct Piece {
  beast::error_code ec;
  bool messageDone = false;
  bool text = false;
  int closeCode = 0;
  std::string closeReason;
};

using PlainStream = websocket::stream<tcp::socket>;
using TLSStream = websocket::stream<ssl::stream<tcp::socket>>;

} // namespace

// State shared by both stream kinds; everything but the atomics is touched on the strand only.
class BeastWebSocket::Session : public std::enable_shared_from_this<BeastWebSocket::Session> {
public:
  Session(Strand strand, BeastWebSocketOptions options)
      : strand_(strand), options_(std::move(options)), maxMessageSize_(options_.maxMessageSize),
        resolver_(strand), watchdog_(strand), closeDeadline_(strand) {}
  virtual ~Session() = default;

  const Strand &strand() const { return strand_; }
  const std::optional<std::string> &protocolVersion() const { return protocolVersion_; }
  bool isClosed() const { return closed_; }
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }

  // Runs the opening handshake on the strand. The handshake runs apart from the caller so that
  // a cancelled caller can end it at once by closing the socket.
  static asio::awaitable<void> open(std::shared_ptr<Session> self, Target target,
                                    WebSocketHeaders headers) {
    co_await asio::this_coro::throw_if_cancelled(false);
    OneShot<void> outcome;
    spawnDetached(self->strand_, runHandshake(self, std::move(target), std::move(headers), outcome),
                  "websocket handshake");
    std::weak_ptr<Session> weak = self;
    auto onCancel = [weak] {
      if (auto session = weak.lock()) {
        asio::post(session->strand_, [session] {
          session->cancelled_ = true;
          session->abortHandshake();
        });
      }
    };
    const bool cancelledEarly = co_await isCancelled();
    if (cancelledEarly) {
      onCancel();
    }
    std::exception_ptr failure;
    try {
      co_await outcome.value(onCancel);
    } catch (...) {
      failure = std::current_exception();
    }
    const bool cancelledLate = co_await isCancelled();
    if (self->cancelled_ || cancelledLate) {
      self->teardown();
      throw cancellation();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    spawnDetached(self->strand_, readLoop(self), "websocket read");
  }

  // Sends asked for before close() are written before the closing frame; later ones fail.
  static asio::awaitable<void> send(std::shared_ptr<Session> self, std::string bytes, bool text) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (self->closeQueued_ || self->torn_) {
      throw WebSocketClosed(1006, "");
    }
    auto op = self->enqueue(text ? WriteOp::Kind::text : WriteOp::Kind::binary, std::move(bytes));
    OneShot<void> done = op->done;
    auto onCancel = [done] { done.resumeThrowing(cancellation()); };
    try {
      co_await done.value(onCancel);
    } catch (const boost::system::system_error &) {
      op->abandoned = true; // a cancelled send that has not started is dropped
      throw;
    }
  }

  static asio::awaitable<Message> receive(std::shared_ptr<Session> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (self->closeCalled_) {
        throw WebSocketClosed(1006, "");
      }
      if (!self->inbox_.empty()) {
        Message message = std::move(self->inbox_.front());
        self->inbox_.pop_front();
        self->inboxBytes_ -= message.bytes.size();
        self->inboxDrained_.notify();
        co_return message;
      }
      if (self->readEnd_) {
        // The end is reported once; afterwards the connection is simply gone.
        auto end =
            std::exchange(self->readEnd_, std::make_exception_ptr(WebSocketClosed(1006, "")));
        std::rethrow_exception(end);
      }
      co_await self->inboxChanged_.wait();
    }
  }

  // The first of three ends the ping: a pong (or a failure of the connection), the deadline,
  // or the caller's cancellation.
  static asio::awaitable<void> ping(std::shared_ptr<Session> self,
                                    std::chrono::milliseconds timeout) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (self->closed_ || self->closeQueued_ || self->torn_) {
      throw WebSocketClosed(1006, "");
    }
    if (self->readEnded_) {
      throw WebSocketIOError("ping", std::make_error_code(std::errc::not_connected));
    }
    auto op = self->enqueue(WriteOp::Kind::ping, {});
    OneShot<void> outcome = op->done;
    self->pongWaiters_.push_back(outcome);
    auto deadline = std::make_shared<asio::steady_timer>(self->strand_, timeout);
    deadline->async_wait([outcome](beast::error_code ec) {
      if (!ec) {
        outcome.resumeThrowing(
            WebSocketIOError("ping", std::make_error_code(std::errc::timed_out)));
      }
    });
    auto onCancel = [outcome] { outcome.resumeThrowing(cancellation()); };
    std::exception_ptr failure;
    try {
      co_await outcome.value(onCancel);
    } catch (...) {
      failure = std::current_exception();
    }
    deadline->cancel();
    if (failure) {
      op->abandoned = true;
      std::rethrow_exception(failure);
    }
  }

  // Any thread.
  void requestClose() {
    closeCalled_ = true;
    const bool first = !closed_.exchange(true);
    asio::post(strand_, [self = shared_from_this(), first] {
      if (first) {
        self->enqueue(WriteOp::Kind::close, {});
        self->armCloseDeadline();
      }
      self->wakeEveryone();
    });
  }

  // Ends the connection if what close() still sends has not gone out in time; on the strand.
  void armCloseDeadline() {
    closeDeadline_.expires_after(options_.closeTimeout);
    closeDeadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->torn_) {
        self->tearDownNow();
      }
    });
  }

  // Ends the connection at once and wakes everyone waiting on it; on the strand.
  void tearDownNow() {
    torn_ = true;
    closeDeadline_.cancel();
    resolver_.cancel();
    teardown();
    wakeEveryone();
  }

  // The owner let go: a close already asked for still finishes (bounded by the close
  // time-out); otherwise the connection is dropped.
  void release() {
    if (!closeCalled_) {
      requestAbort();
    }
  }

  // Any thread.
  void requestAbort() {
    closeCalled_ = true;
    closed_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->tearDownNow(); });
  }

protected:
  // The stream's own steps, on the strand.
  virtual asio::awaitable<void> handshake(Target target, WebSocketHeaders headers) = 0;
  virtual asio::awaitable<Piece> readPiece(std::string &message) = 0;
  virtual asio::awaitable<beast::error_code> writeFrame(const WriteOp &op) = 0;
  virtual asio::awaitable<void> closeHandshake() = 0;
  virtual void teardown() noexcept = 0;

  // Each step of the opening handshake gets its own time limit; when it passes the socket is
  // closed, which ends the step.
  void armWatchdog() {
    const auto generation = ++watchdogGeneration_;
    watchdog_.expires_after(options_.handshakeTimeout);
    watchdog_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->watchdogGeneration_ != generation) {
        return;
      }
      self->timedOut_ = true;
      self->abortHandshake();
    });
  }

  void disarmWatchdog() {
    ++watchdogGeneration_;
    watchdog_.cancel();
  }

  void abortHandshake() {
    resolver_.cancel();
    teardown();
  }

  // Ends a failed handshake step with the error the caller sees.
  [[noreturn]] void failStep(const char *step, beast::error_code ec) {
    disarmWatchdog();
    if (cancelled_) {
      throw cancellation();
    }
    const std::error_code reported =
        timedOut_ ? std::make_error_code(std::errc::timed_out) : std::error_code(ec);
    throw WebSocketHandshakeFailed(std::nullopt,
                                   std::make_exception_ptr(WebSocketIOError(step, reported)));
  }

  void pongReceived() { settlePongWaiters(nullptr); }

  Strand strand_;
  BeastWebSocketOptions options_;
  std::atomic<std::uint64_t> maxMessageSize_;
  std::optional<std::string> protocolVersion_;
  tcp::resolver resolver_;
  bool timedOut_ = false;
  bool cancelled_ = false;

private:
  static asio::awaitable<void> runHandshake(std::shared_ptr<Session> self, Target target,
                                            WebSocketHeaders headers, OneShot<void> outcome) {
    try {
      co_await self->handshake(std::move(target), std::move(headers));
      outcome.resume();
    } catch (...) {
      outcome.resumeThrowing(std::current_exception());
    }
  }

  std::shared_ptr<WriteOp> enqueue(WriteOp::Kind kind, std::string payload) {
    auto op = std::make_shared<WriteOp>(kind, std::move(payload));
    closeQueued_ = closeQueued_ || kind == WriteOp::Kind::close;
    writes_.push_back(op);
    if (!writerRunning_) {
      writerRunning_ = true;
      spawnDetached(strand_, writeLoop(shared_from_this()), "websocket write");
    }
    return op;
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Session> self) {
    while (!self->writes_.empty()) {
      auto op = std::move(self->writes_.front());
      self->writes_.pop_front();
      if (op->kind == WriteOp::Kind::close) {
        if (!self->torn_) {
          co_await self->closeHandshake();
        }
        self->tearDownNow();
        continue;
      }
      // (GCC 12 miscompiles co_await inside if conditions: results go to a variable first.)
      beast::error_code ec;
      const bool write = !op->abandoned && !self->torn_;
      if (write) {
        ec = co_await self->writeFrame(*op);
      }
      if (self->torn_) {
        op->done.resumeThrowing(WebSocketClosed(1006, ""));
      } else if (ec) {
        op->done.resumeThrowing(
            WebSocketIOError(op->kind == WriteOp::Kind::ping ? "ping" : "send", ec));
      } else if (op->kind != WriteOp::Kind::ping) {
        op->done.resume();
      }
    }
    self->writerRunning_ = false;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Session> self) {
    std::string message;
    std::uint64_t limit = self->maxMessageSize_;
    for (;;) {
      while (!self->closed_ &&
             (self->inbox_.size() >= readAheadMessages || self->inboxBytes_ >= readAheadBytes)) {
        co_await self->inboxDrained_.wait();
      }
      if (self->closeCalled_) {
        self->endReading(std::make_exception_ptr(WebSocketClosed(1006, "")));
        co_return;
      }
      Piece piece = co_await self->readPiece(message);
      if (piece.ec || self->closeCalled_) {
        self->endReading(self->readFailure(piece));
        co_return;
      }
      const bool tooBig = message.size() > limit &&
                          (!piece.messageDone || self->options_.sizeRule ==
                                                     BeastWebSocketOptions::SizeRule::wholeMessage);
      if (tooBig) {
        if (!self->closed_.exchange(true)) {
          self->enqueue(WriteOp::Kind::close, {});
        }
        self->endReading(std::make_exception_ptr(WebSocketClosed(1009, "message too big")));
        co_return;
      }
      if (piece.messageDone) {
        self->inboxBytes_ += message.size();
        self->inbox_.push_back(Message{std::move(message), piece.text});
        message = std::string();
        limit = self->maxMessageSize_;
        self->inboxChanged_.notify();
      }
    }
  }

  std::exception_ptr readFailure(const Piece &piece) const {
    if (closeCalled_ || torn_) {
      return std::make_exception_ptr(WebSocketClosed(1006, ""));
    }
    if (piece.ec == websocket::error::closed) {
      // A closing frame without a code reads as "no status received".
      const int code = piece.closeCode == 0 ? 1005 : piece.closeCode;
      return std::make_exception_ptr(WebSocketClosed(code, text::repairedUTF8(piece.closeReason)));
    }
    return std::make_exception_ptr(WebSocketIOError("receive", piece.ec));
  }

  void endReading(std::exception_ptr end) {
    readEnd_ = std::move(end);
    readEnded_ = true;
    inboxChanged_.notify();
    // No pong can come any more.
    settlePongWaiters(std::make_exception_ptr(
        WebSocketIOError("ping", std::make_error_code(std::errc::not_connected))));
  }

  void settlePongWaiters(std::exception_ptr failure) {
    auto waiters = std::exchange(pongWaiters_, {});
    for (const auto &waiter : waiters) {
      if (failure) {
        waiter.resumeThrowing(failure);
      } else {
        waiter.resume();
      }
    }
  }

  void wakeEveryone() {
    inboxChanged_.notify();
    inboxDrained_.notify();
    settlePongWaiters(std::make_exception_ptr(WebSocketClosed(1006, "")));
  }

  asio::steady_timer watchdog_;
  asio::steady_timer closeDeadline_;
  std::uint64_t watchdogGeneration_ = 0;

  std::atomic<bool> closed_{false};      // no new sends: closed here or over the size limit
  std::atomic<bool> closeCalled_{false}; // close() or abort() was called
  bool torn_ = false;                    // the socket is gone

  std::deque<Message> inbox_;
  std::size_t inboxBytes_ = 0;
  std::exception_ptr readEnd_;
  bool readEnded_ = false; // no more pongs can arrive
  Waiters inboxChanged_;
  Waiters inboxDrained_;

  std::deque<std::shared_ptr<WriteOp>> writes_;
  bool writerRunning_ = false;
  bool closeQueued_ = false;

  std::vector<OneShot<void>> pongWaiters_;
};

namespace {

template <class Ws> class StreamSession final : public BeastWebSocket::Session {
  static constexpr bool tls = std::is_same_v<Ws, TLSStream>;

public:
  StreamSession(Strand strand, BeastWebSocketOptions options, std::unique_ptr<ssl::context> context)
      : Session(strand, std::move(options)), context_(std::move(context)),
        ws_(makeStream(strand, context_.get())) {}

protected:
  asio::awaitable<void> handshake(Target target, WebSocketHeaders headers) override {
    auto &socket = beast::get_lowest_layer(ws_);

    armWatchdog();
    auto [resolveError, results] = co_await resolver_.async_resolve(
        target.host, std::to_string(target.port), tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    if (resolveError) {
      failStep("resolve", resolveError);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto &entry : results) {
      // A plain connection must stay on this machine whatever the name resolved to.
      if (target.secure || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      disarmWatchdog();
      throw WebSocketHandshakeFailed(std::nullopt,
                                     std::make_exception_ptr(InvalidWebSocketRequest(
                                         "the host does not resolve to a loopback address")));
    }

    armWatchdog();
    auto [connectError, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError) {
      failStep("connect", connectError);
    }
    socket.set_option(tcp::no_delay(true));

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

    const std::string userAgent =
        options_.userAgent.empty() ? std::string("kestro/") + build::version : options_.userAgent;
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
    auto [upgradeError] = co_await ws_.async_handshake(response, target.hostHeader, target.path,
                                                       asio::as_tuple(asio::use_awaitable));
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

    ws_.read_message_max(0); // the read loop holds messages to the limit itself
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshakeTimeout;
    if (options_.keepAliveInterval.count() > 0) {
      timeouts.idle_timeout = options_.keepAliveInterval * 2;
      timeouts.keep_alive_pings = true;
    } else {
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
    }
    ws_.set_option(timeouts);
    // Pongs arrive during reads, which only run on this session's strand.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pongReceived();
      }
    });
  }

  // Fills one piece: 64 KiB, or less when the message ends first.
  asio::awaitable<Piece> readPiece(std::string &message) override {
    const std::size_t start = message.size();
    Piece piece;
    while (!piece.messageDone && message.size() - start < pieceSize) {
      const std::size_t before = message.size();
      const std::size_t room = pieceSize - (before - start);
      message.resize(before + room);
      auto [ec, count] = co_await ws_.async_read_some(asio::buffer(message.data() + before, room),
                                                      asio::as_tuple(asio::use_awaitable));
      message.resize(before + count);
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

  asio::awaitable<beast::error_code> writeFrame(const WriteOp &op) override {
    if (op.kind == WriteOp::Kind::ping) {
      auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    ws_.text(op.kind == WriteOp::Kind::text);
    auto [ec, written] =
        co_await ws_.async_write(asio::buffer(op.payload), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> closeHandshake() override {
    co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  void teardown() noexcept override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

private:
  static Ws makeStream(const Strand &strand, ssl::context *context) {
    if constexpr (tls) {
      return Ws(strand, *context);
    } else {
      return Ws(strand);
    }
  }

  std::unique_ptr<ssl::context> context_;
  Ws ws_;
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
  std::unique_ptr<ssl::context> context;
  try {
    target = parseTarget(url);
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
  co_await asio::co_spawn(strand, Session::open(session, std::move(target), std::move(headers)),
                          asio::use_awaitable);
  co_return std::unique_ptr<BeastWebSocket>(new BeastWebSocket(std::move(session)));
}

BeastWebSocket::BeastWebSocket(std::shared_ptr<Session> session) : session_(std::move(session)) {}

BeastWebSocket::~BeastWebSocket() { session_->release(); }

const std::optional<std::string> &BeastWebSocket::protocolVersion() const {
  return session_->protocolVersion();
}

asio::awaitable<void> BeastWebSocket::send(std::string bytes, bool text) {
  if (session_->isClosed()) {
    throw WebSocketClosed(1006, "");
  }
  co_await asio::co_spawn(session_->strand(), Session::send(session_, std::move(bytes), text),
                          asio::use_awaitable);
}

asio::awaitable<BeastWebSocket::Message> BeastWebSocket::receive() {
  co_return co_await asio::co_spawn(session_->strand(), Session::receive(session_),
                                    asio::use_awaitable);
}

asio::awaitable<void> BeastWebSocket::ping(std::chrono::milliseconds timeout) {
  co_await asio::co_spawn(session_->strand(), Session::ping(session_, timeout),
                          asio::use_awaitable);
}

void BeastWebSocket::close() noexcept { session_->requestClose(); }

void BeastWebSocket::abort() noexcept { session_->requestAbort(); }

bool BeastWebSocket::isClosed() const noexcept { return session_->isClosed(); }

void BeastWebSocket::setMaxMessageSize(std::uint64_t bytes) { session_->setMaxMessageSize(bytes); }

} // namespace kestro
