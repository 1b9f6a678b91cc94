#include "connector_kit/rpc/ReadableHandle.hpp"

#include <array>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestro {

struct ReadableHandle::State : std::enable_shared_from_this<ReadableHandle::State> {
  State(const boost::asio::any_io_executor &executor, FileDescriptor fd)
      : strand(boost::asio::make_strand(executor)), descriptor(strand) {
    descriptor.assign(fd.release());
    boost::system::error_code ignored;
    descriptor.non_blocking(true, ignored);
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::posix::stream_descriptor descriptor;

  // Guards every field below and every use of `descriptor`.
  std::mutex mutex;
  Handler handler;
  bool reading = false;       // a wait or a callback is in progress on the strand
  bool closeWhenDone = false; // close as soon as the reading stops
  bool closed = false;
  bool atEnd = false;
  std::array<char, 64 * 1024> buffer{};

  // Stops the reading; the lock is held.
  void stopLocked() {
    reading = false;
    if (closeWhenDone) {
      closeLocked();
    }
  }

  void closeLocked() {
    if (!closed) {
      boost::system::error_code ignored;
      descriptor.close(ignored);
      closed = true;
    }
  }

  // Waits for readability; the lock is held, on the strand.
  void armLocked() {
    descriptor.async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this()](boost::system::error_code ec) { self->ready(ec); });
  }

  void arm() {
    std::lock_guard lock(mutex);
    if (!handler) {
      stopLocked();
      return;
    }
    armLocked();
  }

  void ready(boost::system::error_code waitError) {
    namespace error = boost::asio::error;
    Handler current;
    std::string chunk;
    bool end = false;
    {
      std::lock_guard lock(mutex);
      if (!handler) {
        stopLocked();
        return;
      }
      if (waitError == error::operation_aborted) {
        // Woken by a handler change; a handler is set again, so carry on with it.
        armLocked();
        return;
      }
      // A regular file cannot be waited on; it is always readable. Any other failure ends the
      // stream: the handler hears its end like at end of file.
      if (waitError && waitError != error::operation_not_supported) {
        end = true;
        atEnd = true;
      } else {
        boost::system::error_code readError;
        std::size_t count =
            descriptor.read_some(boost::asio::buffer(buffer.data(), buffer.size()), readError);
        if (readError == error::would_block || readError == error::try_again) {
          armLocked();
          return;
        }
        if (readError) {
          end = true;
          atEnd = true;
        } else {
          chunk.assign(buffer.data(), count);
        }
      }
      current = handler;
    }
    current(chunk);
    std::lock_guard lock(mutex);
    if (end || !handler) {
      stopLocked();
      return;
    }
    armLocked();
  }

  // Wakes a waiting reader so that it notices a cleared handler.
  void wake() {
    boost::asio::post(strand, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      if (self->reading && !self->closed) {
        boost::system::error_code ignored;
        self->descriptor.cancel(ignored);
      }
    });
  }
};

ReadableHandle::ReadableHandle(const boost::asio::any_io_executor &executor,
                               FileDescriptor descriptor)
    : state_(std::make_shared<State>(executor, std::move(descriptor))) {}

void ReadableHandle::setReadabilityHandler(Handler handler) const {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->closeWhenDone) {
      return;
    }
    state_->handler = std::move(handler);
    if (state_->handler && !state_->reading && !state_->atEnd) {
      state_->reading = true;
      start = true;
    } else if (!state_->handler && state_->reading) {
      wake = true;
    }
  }
  if (start) {
    boost::asio::post(state_->strand, [self = state_] { self->arm(); });
  }
  if (wake) {
    state_->wake();
  }
}

ReadableHandle::Handler ReadableHandle::readabilityHandler() const {
  std::lock_guard lock(state_->mutex);
  return state_->handler;
}

void ReadableHandle::finishReading() const {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
    if (state_->reading) {
      state_->closeWhenDone = true;
      wake = true;
    } else {
      state_->closeLocked();
    }
  }
  if (wake) {
    state_->wake();
  }
}

bool ReadableHandle::isClosed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

} // namespace kestro
