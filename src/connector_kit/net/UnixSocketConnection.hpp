#pragma once

// One connection of a Unix-domain stream socket: raw chunks in, lines out. Reading runs on the
// connection's strand once started; writes are queued from any thread and sent in order;
// `onClose` runs once, on whichever thread closed first, or when the peer ended its side: a
// peer may end its side once it has sent its request (a script's `nc -N`), and the connection
// then stays open for the reply until it is closed here.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/Async.hpp"
#include "async/OneShot.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestro {

class UnixSocketConnection : public std::enable_shared_from_this<UnixSocketConnection> {
public:
  static constexpr std::size_t readChunk = 65536;

  // Receives raw chunks of at most `readChunk` bytes, without regard to line boundaries.
  using DataHandler = std::function<void(std::string_view bytes)>;

  // Wraps a connected socket.
  static std::shared_ptr<UnixSocketConnection> adopt(const Executor &executor,
                                                     FileDescriptor socket);

  // The client side: connects to the server at `path` and checks that it runs as this user.
  // Throws UnixSocketError: ENAMETOOLONG for an empty or too long path, EACCES for a server
  // of another user, and the errno of "socket" or "connect" (ECONNREFUSED: nobody listens).
  static std::shared_ptr<UnixSocketConnection> connect(const Executor &executor,
                                                       const std::filesystem::path &path);
  // One attempt without blocking: null when the server's queue of connections not yet accepted
  // is full (a server that stopped accepting, or one stopped altogether), for which `connect`
  // would wait without end. Throws as `connect`.
  static std::shared_ptr<UnixSocketConnection> tryConnect(const Executor &executor,
                                                          const std::filesystem::path &path);

  ~UnixSocketConnection();
  UnixSocketConnection(const UnixSocketConnection &) = delete;
  UnixSocketConnection &operator=(const UnixSocketConnection &) = delete;

  // A random UUID made with the object.
  const std::string &id() const { return id_; }
  bool isClosed() const;

  // Starts reading and registers `onClose`. On a closed connection it calls `onClose` at once
  // and reads nothing; a second call does nothing. After the peer ended its side (`onClose`
  // has run), writes still go out until `close` or `closeAfterPendingWrites`.
  void start(DataHandler onData, std::function<void()> onClose);
  // Holds reading back while `bytes` or more handed to `onData` have not been released with
  // `consumed`, so that a peer sending faster than its owner handles waits on its socket. Set
  // before `start`; zero (the default) never holds back.
  void setReadAheadLimit(std::size_t bytes);
  void consumed(std::size_t bytes);
  // Queues the line and a line feed; dropped once the connection is closed.
  void write(std::string_view line);
  // Queues the bytes as they are.
  void writeBytes(std::string bytes);
  // Bytes queued by `write` and not yet sent: a peer that does not read makes them grow.
  std::size_t unsentBytes() const;
  // Closes now; queued writes are dropped.
  void close();
  // Closes once the writes queued before it are sent.
  void closeAfterPendingWrites();

  struct Channel;
  struct Private {};
  UnixSocketConnection(Private, const Executor &executor, FileDescriptor socket);

private:
  static Awaitable<void> readLoop(std::shared_ptr<UnixSocketConnection> self);
  void enqueue(std::string bytes, bool closeMarker);
  void writeNext();
  void closeSteps();
  // The peer ended its side: `onClose` runs, the connection stays open for writes. False when
  // it was closed already.
  bool inputEnded();
  void releaseHandle();

  std::string id_;
  std::unique_ptr<Channel> channel_;
  DataHandler onData_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  bool handleClosed_ = false;
  // The reader stopped at the peer's end of input; closing releases the handle itself.
  bool readerEnded_ = false;
  std::function<void()> onClose_;
  std::size_t readAheadLimit_ = 0;
  std::size_t unconsumed_ = 0;
  std::optional<OneShot<void>> room_;
  std::atomic<std::size_t> unsent_ = 0;
};

} // namespace kestro
