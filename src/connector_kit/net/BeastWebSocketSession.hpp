#pragma once

// The state of one connection of the Beast WebSocket core, shared by the plain and the TLS
// stream: the queue of outgoing frames, the read-ahead inbox, pings, keep-alive, the close and
// the time limits of the handshake steps and of the close. Everything but the atomics is
// touched on the session's strand. Every time limit sleeps on the injected clock; the stream
// operations themselves stay real and are ended by closing the socket when a limit passes.
//
// Internal to the WebSocket core (BeastWebSocket.cpp, BeastWebSocketSession.cpp): it includes
// Beast.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/net/BeastWebSocket.hpp"
#include "connector_kit/net/URLTarget.hpp"

namespace kestro {

namespace beast_detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

inline constexpr std::size_t pieceSize = 64 * 1024;
// Messages read ahead of the consumer. Reading continues meanwhile so that pongs and closing
// frames are seen even when nobody is receiving; past this the connection stops reading.
inline constexpr std::size_t readAheadMessages = 256;
inline constexpr std::size_t readAheadBytes = 4 * 1024 * 1024;

boost::system::system_error cancellation();

using Target = URLTarget;

// Coroutines on the strand waiting for a change of state: notify() wakes them all and each
// re-checks. A cancelled waiter ends with the cancellation error.
class Waiters {
public:
  Awaitable<void> wait();
  void notify();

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

// Messages a receiver took from the read-ahead inbox in one hop to the strand and has not
// handed out yet, oldest first. Filled on the strand, emptied by the receiver on its own
// executor; a take whose receiver was cancelled meanwhile stays here for its next receive.
struct Taken {
  std::mutex lock;
  std::deque<BeastWebSocket::Message> messages;
};

// How much one take moves beyond its first message: a burst of small messages goes in one hop,
// while large ones still go one at a time, so that the read-ahead bound holds for them.
inline constexpr std::size_t takenBytes = 256 * 1024;

// One read of at most `pieceSize` bytes of the current message.
struct Piece {
  boost::beast::error_code ec;
  bool messageDone = false;
  bool text = false;
  int closeCode = 0;
  std::string closeReason;
};

} // namespace beast_detail

class BeastWebSocket::Session : public std::enable_shared_from_this<BeastWebSocket::Session> {
public:
  using Strand = beast_detail::Strand;
  using Target = beast_detail::Target;
  using WriteOp = beast_detail::WriteOp;
  using Piece = beast_detail::Piece;

  Session(Strand strand, BeastWebSocketOptions options);
  virtual ~Session();

  const Strand &strand() const { return strand_; }
  const std::optional<std::string> &protocolVersion() const { return protocolVersion_; }
  const std::optional<std::string> &subprotocol() const { return subprotocol_; }
  bool isClosed() const { return closed_; }
  // Any thread: close() or abort() was called, after which nothing more is received.
  bool isCloseCalled() const { return closeCalled_; }
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }

  // These run on the strand.
  // The opening handshake. It runs apart from the caller so that a cancelled caller can end it
  // at once by closing the socket.
  static Awaitable<void> open(std::shared_ptr<Session> self, Target target,
                              WebSocketHeaders headers);
  // Sends asked for before close() are written before the closing frame; later ones fail.
  static Awaitable<void> send(std::shared_ptr<Session> self, std::string bytes, bool text);
  // Waits for a message and moves it, with those read ahead behind it up to `takenBytes`, into
  // `into`. Fails, once, with the end of reading when nothing is left.
  static Awaitable<void> receiveSome(std::shared_ptr<Session> self,
                                     std::shared_ptr<beast_detail::Taken> into);
  // The first of a pong (or a failure of the connection), the time-out and the caller's
  // cancellation ends the ping.
  static Awaitable<void> ping(std::shared_ptr<Session> self, std::chrono::milliseconds timeout);

  // Any thread.
  void requestClose(std::optional<int> code, std::string reason);
  void requestAbort();
  // The owner let go: a close already asked for still finishes (bounded by the close
  // time-out); otherwise the connection is dropped.
  void release();

protected:
  // The stream's own steps, on the strand.
  virtual Awaitable<void> handshake(Target target, WebSocketHeaders headers) = 0;
  virtual Awaitable<Piece> readPiece(std::string &message) = 0;
  virtual Awaitable<boost::beast::error_code> writeFrame(const WriteOp &op) = 0;
  virtual Awaitable<void> closeHandshake() = 0;
  virtual void teardown() noexcept = 0;

  // Each step of the opening handshake, and the closing handshake, gets its own time limit;
  // when it passes the socket is closed, which ends the step. Arming throws the cancellation
  // once the caller of the opening handshake has given up.
  void armWatchdog();
  void disarmWatchdog();
  void abortHandshake();
  // Ends a failed handshake step with the error the caller sees.
  [[noreturn]] void failStep(const char *step, boost::beast::error_code ec);

  // A closing handshake, whoever began it, is tearing the connection down: bounded by the close
  // time-out.
  void closingTeardownBegins();

  // A pong: the peer reads what this side writes.
  void pongReceived();

  Strand strand_;
  BeastWebSocketOptions options_;
  std::shared_ptr<Clock> clock_;
  std::atomic<std::uint64_t> maxMessageSize_;
  std::optional<std::string> protocolVersion_;
  std::optional<std::string> subprotocol_;
  // The code and reason of the closing frame this side sends; no code: a frame without one.
  std::optional<int> closeCode_ = 1000;
  std::string closeReason_;
  boost::asio::ip::tcp::resolver resolver_;
  bool timedOut_ = false;
  bool cancelled_ = false;

private:
  static Awaitable<void> runHandshake(std::shared_ptr<Session> self, Target target,
                                      WebSocketHeaders headers, OneShot<void> outcome);
  static Awaitable<void> writeLoop(std::shared_ptr<Session> self);
  static Awaitable<void> readLoop(std::shared_ptr<Session> self);
  static Awaitable<void> expireStep(std::weak_ptr<Session> weak, std::uint64_t generation);
  static Awaitable<void> expireClose(std::weak_ptr<Session> weak);
  static Awaitable<void> keepAlive(std::weak_ptr<Session> weak);

  std::shared_ptr<WriteOp> enqueue(WriteOp::Kind kind, std::string payload);
  void armCloseDeadline();
  void startKeepAlive();
  // Ends the connection at once and wakes everyone waiting on it.
  void tearDownNow();
  std::exception_ptr readFailure(const Piece &piece) const;
  // The first end of reading is the one reported.
  void endReading(std::exception_ptr end);
  void settlePongWaiters(std::exception_ptr failure);
  void wakeEveryone();

  // The clock's sleeps: the step watchdog, the close deadline and keep-alive.
  TaskScope timers_;
  // The handshake runner and the read and write loops. They end once the socket is torn down;
  // after the owner released the session they are cancelled then too.
  TaskScope loops_;
  bool released_ = false;
  TaskHandle watchdog_;
  std::uint64_t watchdogGeneration_ = 0;
  bool closeDeadlineArmed_ = false;
  bool teardownBegun_ = false;
  // When the connection opened or the peer last answered a ping.
  SteadyTime lastPong_{};

  std::atomic<bool> closed_{false};      // no new sends: closed here or over the size limit
  std::atomic<bool> closeCalled_{false}; // close() or abort() was called
  bool torn_ = false;                    // the socket is gone

  std::deque<Message> inbox_;
  std::size_t inboxBytes_ = 0;
  std::exception_ptr readEnd_;
  bool readEnded_ = false; // no more pongs can arrive
  beast_detail::Waiters inboxChanged_;
  beast_detail::Waiters inboxDrained_;

  std::deque<std::shared_ptr<WriteOp>> writes_;
  bool writerRunning_ = false;
  bool closeQueued_ = false;

  std::vector<OneShot<void>> pongWaiters_;
};

} // namespace kestro
