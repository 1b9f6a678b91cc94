/*
 * Runs one Unix-domain connection: once adopted, its socket is worked on a strand, while a mutex
 * guards the state flags that other threads touch. Writes are posted to the strand, join a queue
 * and go out one at a time; a coroutine there reads chunks, hands them on and pauses when too many
 * bytes are unreleased. Closing may begin on any thread: the first to set the closed flag has the
 * socket shut down on the strand, and either the reader or that posted step releases the handle.
 */
#include "connector_kit/net/UnixSocketConnection.hpp"

#include <deque>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "async/TaskScope.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::local::stream_protocol;

struct UnixSocketConnection::Channel {
  Channel(const Executor &executor) : strand(asio::make_strand(executor)), socket(strand) {}

  // Declared before the socket, which is constructed from it; members are initialized in this
  // order.
  asio::strand<Executor> strand;
  stream_protocol::socket socket;
  // Used on the strand only. An empty entry stands for "close here".
  std::deque<std::optional<std::string>> pending;
  // True while an async_write is in flight. The front entry of the queue is then its buffer and
  // must stay in place.
  bool writing = false;
  // The reader, on the strand: cancelled once the connection is closed.
  TaskScope loops;
};

// Posted work holds the object through shared_from_this, so it has to be owned by a shared_ptr
// from the start.
std::shared_ptr<UnixSocketConnection> UnixSocketConnection::adopt(const Executor &executor,
                                                                  FileDescriptor socket) {
  return std::make_shared<UnixSocketConnection>(Private{}, executor, std::move(socket));
}

UnixSocketConnection::UnixSocketConnection(Private, const Executor &executor, FileDescriptor socket)
    : id_(boost::uuids::to_string(boost::uuids::random_generator()())),
      channel_(std::make_unique<Channel>(executor)) {
  boost::system::error_code ec;
  int fd = socket.release();
  channel_->socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    // A failed assign does not take the descriptor, so it goes back into an owner before the
    // throw.
    FileDescriptor orphan(fd);
    throw UnixSocketError("socket", ec.value());
  }
}

// Defaulted here, where Channel is a complete type; unique_ptr needs that to destroy it.
UnixSocketConnection::~UnixSocketConnection() = default;

namespace {

// Runs before the endpoint is built from the path, because Asio's endpoint throws its own
// exception for a path that is too long.
void checkPathFits(const std::string &text) {
  if (text.empty() || text.size() > System::unixSocketPathLimit()) {
    throw UnixSocketError("connect", static_cast<int>(std::errc::filename_too_long),
                          "the socket path is " + std::to_string(text.size()) +
                              " bytes long; 1 to " + std::to_string(System::unixSocketPathLimit()) +
                              " fit");
  }
}

// The server must run as this user, as the server checks its clients.
void checkServerIsOurs(stream_protocol::socket &socket) {
  auto owner = System::peerUserId(socket.native_handle());
  // A peer whose user cannot be determined is refused as well.
  if (!owner || *owner != System::currentUserId()) {
    throw UnixSocketError("connect", static_cast<int>(std::errc::permission_denied),
                          "the server runs as another user");
  }
}

// A socket that asked the server at `path` to connect, made non-blocking first when
// `nonBlocking`.
stream_protocol::socket connectingSocket(const Executor &executor,
                                         const std::filesystem::path &path, bool nonBlocking) {
  const std::string &text = path.native();
  checkPathFits(text);
  stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  // The mode has to be set before connect, or the attempt itself could block. Each call returns
  // its error code, so a true value means failure.
  if (socket.open(stream_protocol(), ec) || (nonBlocking && socket.non_blocking(true, ec))) {
    throw UnixSocketError("socket", ec.value());
  }
  if (socket.connect(stream_protocol::endpoint(text), ec)) {
    throw UnixSocketError("connect", ec.value());
  }
  return socket;
}

} // namespace

std::shared_ptr<UnixSocketConnection>
UnixSocketConnection::connect(const Executor &executor, const std::filesystem::path &path) {
  stream_protocol::socket socket = connectingSocket(executor, path, false);
  checkServerIsOurs(socket);
  // This socket was opened on the plain executor. Releasing its descriptor lets adopt wrap it
  // again in a socket bound to the connection's strand.
  return adopt(executor, FileDescriptor(socket.release()));
}

std::shared_ptr<UnixSocketConnection>
UnixSocketConnection::tryConnect(const Executor &executor, const std::filesystem::path &path) {
  stream_protocol::socket socket = connectingSocket(executor, path, true);
  boost::system::error_code ec;
  // A full queue makes the kernel refuse the attempt for now (EAGAIN); Asio takes that for a
  // connect in progress and reports the socket, which is writable at once, as connected. It has
  // no peer then.
  if (socket.remote_endpoint(ec); ec == asio::error::not_connected) {
    return nullptr;
  }
  checkServerIsOurs(socket);
  // Undoes the mode set for the attempt, so the descriptor is handed on as connect hands on its
  // own.
  if (socket.non_blocking(false, ec)) {
    throw UnixSocketError("connect", ec.value());
  }
  return adopt(executor, FileDescriptor(socket.release()));
}

// Tells that closing has begun; the handle itself may still be open until the strand gets to it.
bool UnixSocketConnection::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void UnixSocketConnection::start(DataHandler onData, std::function<void()> onClose) {
  {
    std::unique_lock lock(mutex_);
    if (started_) {
      return;
    }
    started_ = true;
    if (closed_) {
      // The callback runs unlocked, since the mutex is not recursive and a callback that asks
      // isClosed would deadlock.
      lock.unlock();
      if (onClose) {
        onClose();
      }
      return;
    }
    onClose_ = std::move(onClose);
    onData_ = std::move(onData);
  }
  // The handlers are stored before this post, so the reader finds them in place.
  asio::post(channel_->strand, [self = shared_from_this()] {
    self->channel_->loops.spawn(self->channel_->strand, readLoop(self), "unix socket read");
  });
}

// Static with the pointer as a parameter, so the coroutine's frame keeps the connection alive
// while it is suspended.
Awaitable<void> UnixSocketConnection::readLoop(std::shared_ptr<UnixSocketConnection> self) {
  std::vector<char> buffer(readChunk);
  while (true) {
    boost::system::error_code ec;
    std::size_t received = co_await self->channel_->socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // When the connection was closed already, inputEnded returns false and the end of input falls
    // through to the release below.
    if (ec == asio::error::eof && self->inputEnded()) {
      // The peer ended its side only: what it asked is still answered.
      co_return;
    }
    if (ec || self->isClosed()) {
      break;
    }
    if (self->onData_) {
      self->onData_(std::string_view(buffer.data(), received));
    }
    std::optional<OneShot<void>> room;
    {
      std::lock_guard lock(self->mutex_);
      // With a limit of 100000, one chunk of 65536 lets reading go on; a second brings the count
      // to 131072 and the loop waits. Releasing 31072 leaves exactly 100000, which still holds it;
      // one byte more resumes it.
      if (self->readAheadLimit_ > 0) {
        self->unconsumed_ += received;
        if (self->unconsumed_ >= self->readAheadLimit_) {
          room.emplace();
          self->room_ = room;
        }
      }
    }
    if (room) {
      try {
        co_await room->value();
      } catch (const boost::system::system_error &) {
        break; // closed meanwhile
      }
    }
  }
  // Does nothing if another thread closed first, but the handle still has to be released here:
  // closeSteps leaves that to a running reader.
  self->closeSteps();
  self->releaseHandle();
}

void UnixSocketConnection::setReadAheadLimit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  readAheadLimit_ = bytes;
}

void UnixSocketConnection::consumed(std::size_t bytes) {
  std::optional<OneShot<void>> room;
  {
    std::lock_guard lock(mutex_);
    // Clamped so the unsigned count cannot wrap: releasing 10 bytes with 4 counted leaves 0.
    unconsumed_ -= std::min(unconsumed_, bytes);
    if (room_ && unconsumed_ < readAheadLimit_) {
      // Taken out of the member under the lock, so each wait is resumed once; the resume itself
      // happens after unlocking.
      room = std::exchange(room_, std::nullopt);
    }
  }
  if (room) {
    room->resume();
  }
}

std::size_t UnixSocketConnection::unsentBytes() const { return unsent_.load(); }

void UnixSocketConnection::write(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  writeBytes(std::move(bytes));
}

void UnixSocketConnection::writeBytes(std::string bytes) {
  // Counted before the post, so unsentBytes includes the bytes as soon as this returns. The
  // counter is atomic because callers and the strand both change it.
  unsent_ += bytes.size();
  asio::post(channel_->strand, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    self->enqueue(std::move(bytes), false);
  });
}

void UnixSocketConnection::closeAfterPendingWrites() {
  // The marker takes the same way through the strand as the writes, which keeps it behind those
  // queued earlier.
  asio::post(channel_->strand, [self = shared_from_this()] { self->enqueue(std::string(), true); });
}

void UnixSocketConnection::close() { closeSteps(); }

// On the strand.
void UnixSocketConnection::enqueue(std::string bytes, bool closeMarker) {
  if (isClosed()) {
    // Takes back what writeBytes counted; a close marker brings an empty string and subtracts
    // nothing.
    unsent_ -= bytes.size();
    return;
  }
  if (closeMarker) {
    channel_->pending.emplace_back(std::nullopt);
  } else {
    channel_->pending.emplace_back(std::move(bytes));
  }
  // With a write in flight, its handler goes on to the new entry. Starting a second async_write
  // now could mix the bytes of both.
  if (!channel_->writing) {
    writeNext();
  }
}

// On the strand: sends the first queued line, or closes at a close marker.
void UnixSocketConnection::writeNext() {
  auto &pending = channel_->pending;
  if (pending.empty()) {
    return;
  }
  if (isClosed()) {
    pending.clear();
    return;
  }
  if (!pending.front()) {
    // Whatever was queued behind the marker is dropped with it.
    pending.clear();
    closeSteps();
    return;
  }
  channel_->writing = true;
  // The buffer points into the front string. Appending to a deque leaves references to its
  // elements valid, so enqueue may add entries meanwhile; the front is popped once the write has
  // completed.
  asio::async_write(
      channel_->socket, asio::buffer(*pending.front()),
      asio::bind_executor(channel_->strand,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->channel_->writing = false;
                            if (ec) {
                              self->channel_->pending.clear();
                              self->closeSteps();
                              return;
                            }
                            // An entry counts in full until its last byte is written, and its size
                            // must be read before the pop.
                            self->unsent_ -= self->channel_->pending.front()->size();
                            self->channel_->pending.pop_front();
                            self->writeNext();
                          }));
}

bool UnixSocketConnection::inputEnded() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    readerEnded_ = true;
    // Emptying the member makes the callback run once: a later closeSteps finds nothing to call.
    callback = std::exchange(onClose_, nullptr);
  }
  if (callback) {
    callback();
  }
  return true;
}

// Reached from close, a close marker, a failed write and the reader; the first caller does the
// work and the others return.
void UnixSocketConnection::closeSteps() {
  std::function<void()> callback;
  bool readerRuns;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    callback = std::exchange(onClose_, nullptr);
    // Decided under the same lock as inputEnded, so exactly one side releases the handle: the
    // reader if it is running, the posted step if it was not started or stopped at the peer's end
    // of input.
    readerRuns = started_ && !readerEnded_;
  }
  // Socket calls stay on the strand. A running reader releases the handle itself once the
  // shutdown ends its receive.
  asio::post(channel_->strand, [self = shared_from_this(), readerRuns] {
    boost::system::error_code ignored;
    self->channel_->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    if (!readerRuns) {
      self->releaseHandle();
    }
    // The shutdown ends a pending receive but not a reader waiting for consumed; the cancel ends
    // that wait.
    self->channel_->loops.cancel();
  });
  // Runs on the closing thread, possibly before the posted shutdown has happened.
  if (callback) {
    callback();
  }
}

// On the strand.
void UnixSocketConnection::releaseHandle() {
  {
    std::lock_guard lock(mutex_);
    if (handleClosed_) {
      return;
    }
    handleClosed_ = true;
  }
  boost::system::error_code ignored;
  channel_->socket.close(ignored);
}

} // namespace kestro
