#include "connectors/claude/ClaudeControlChannel.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "connector_kit/process/ChildProcess.hpp"

namespace kestro {

namespace {

Awaitable<void> writeToChild(std::shared_ptr<ChildProcess> child, std::string bytes) {
  co_await child->write(bytes);
}

} // namespace

ClaudeControlChannel::Sink
ClaudeControlChannel::standardInputOf(std::shared_ptr<ChildProcess> child) {
  Sink sink;
  sink.write = [child](std::string bytes) { return writeToChild(child, std::move(bytes)); };
  sink.close = [child] { child->closeStandardInput(); };
  return sink;
}

ClaudeControlChannel::ClaudeControlChannel(Executor executor, Sink sink)
    : executor_(std::move(executor)), sink_(std::move(sink)) {}

std::shared_ptr<ClaudeControlChannel> ClaudeControlChannel::make(Executor executor, Sink sink) {
  return std::make_shared<ClaudeControlChannel>(std::move(executor), std::move(sink));
}

bool ClaudeControlChannel::send(std::string bytes) {
  bool startWriter = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      return false;
    }
    queue_.push_back(std::move(bytes));
    startWriter = !std::exchange(writing_, true);
  }
  if (startWriter) {
    startWriting();
  }
  return true;
}

void ClaudeControlChannel::close() {
  bool startWriter = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      return;
    }
    closed_ = true;
    startWriter = !std::exchange(writing_, true);
  }
  if (startWriter) {
    startWriting();
  }
}

bool ClaudeControlChannel::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void ClaudeControlChannel::startWriting() {
  // The writers' scope is touched on the executor only, never under the lock.
  boost::asio::post(executor_, [self = shared_from_this()] {
    self->writers_.spawn(self->executor_, drain(self), "claude control channel");
  });
}

Awaitable<void> ClaudeControlChannel::drain(std::shared_ptr<ClaudeControlChannel> self) {
  for (;;) {
    std::string next;
    bool closeNow = false;
    {
      std::lock_guard guard(self->lock_);
      if (!self->queue_.empty()) {
        next = std::move(self->queue_.front());
        self->queue_.pop_front();
      } else if (self->closed_ && !self->sinkClosed_) {
        self->sinkClosed_ = true;
        self->writing_ = false;
        closeNow = true;
      } else {
        self->writing_ = false;
        co_return;
      }
    }
    if (closeNow) {
      try {
        self->sink_.close();
      } catch (const std::exception &) {
        // The process has gone; nothing is left to close.
      }
      co_return;
    }
    try {
      // Started in a statement of its own (see Async.hpp on temporaries in a co_await).
      Awaitable<void> writing = self->sink_.write(std::move(next));
      co_await std::move(writing);
    } catch (const std::exception &) {
      // The process no longer reads: the line is lost, as it would be after its end.
    }
  }
}

} // namespace kestro
