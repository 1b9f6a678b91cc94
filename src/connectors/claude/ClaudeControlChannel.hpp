#pragma once

// The write side of one `claude` process's standard input, shared by everything that answers
// that process. Lines are queued and written in order by one coroutine on the channel's
// executor (the main context), so a process that is slow to read never blocks a caller and lines
// of different callers never interleave. `close` closes the input after the lines queued before
// it; from then on `send` drops its data and answers false. Dropping the last reference does not
// close the input; only `close` does.
//
// `send`, `close` and `isClosed` may be called from any thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/Async.hpp"
#include "async/TaskScope.hpp"

namespace kestro {

class ChildProcess;

class ClaudeControlChannel : public std::enable_shared_from_this<ClaudeControlChannel> {
public:
  // Where the lines go. Both run on the channel's executor; a failing write (the process has
  // gone) is ignored, and later lines are still tried.
  struct Sink {
    std::function<Awaitable<void>(std::string bytes)> write;
    std::function<void()> close;
  };

  // The standard input of a child driven on the same executor.
  static Sink standardInputOf(std::shared_ptr<ChildProcess> child);

  static std::shared_ptr<ClaudeControlChannel> make(Executor executor, Sink sink);

  // Queues the bytes; false (and nothing written) once the channel is closed.
  bool send(std::string bytes);
  // Closes the input after the queued lines, once; later calls do nothing.
  void close();
  bool isClosed() const;

  ClaudeControlChannel(Executor executor, Sink sink);

private:
  // Starts the writer; called by whoever set `writing_`.
  void startWriting();
  static Awaitable<void> drain(std::shared_ptr<ClaudeControlChannel> self);

  Executor executor_;
  Sink sink_;
  mutable std::mutex lock_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool writing_ = false;
  bool sinkClosed_ = false;
  // The writer, one at a time, on the executor. It holds the channel and ends once the queue is
  // empty (closing the sink after a close), so nothing cancels it.
  TaskScope writers_;
};

} // namespace kestro
