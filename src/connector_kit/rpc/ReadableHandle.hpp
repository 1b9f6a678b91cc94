#pragma once

// The read end of a pipe (or a socket, terminal or file) whose arriving bytes are handed to a
// callback as they come, without a thread blocked on it.
//
//   ReadableHandle out(executor, std::move(spawned.standardOutput));
//   out.setReadabilityHandler([](std::string_view bytes) {
//     if (bytes.empty()) { /* end of stream: told once */ } else { /* a chunk */ }
//   });
//   ...
//   out.finishReading();   // stop and close
//
// The callback runs on the handle's executor (serialised through a strand), never twice at
// once and without any lock held, so it may set or clear the handler and call
// `finishReading()`. Setting a handler while one is set replaces it; setting none stops the
// reading once a running callback returns. A regular file counts as always readable. Copies
// refer to the same handle; the handle stays open while it is being read, even without copies.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/FileDescriptor.hpp"

namespace kestro {

class ReadableHandle {
public:
  // Called with each chunk read; an empty chunk means the end of the stream.
  using Handler = std::function<void(std::string_view bytes)>;

  // Takes ownership of `descriptor`.
  ReadableHandle(const boost::asio::any_io_executor &executor, FileDescriptor descriptor);

  void setReadabilityHandler(Handler handler) const;
  // The handler currently set, or none.
  Handler readabilityHandler() const;

  // Stops reading and closes the handle: once the running callback (if any) has returned, or
  // at once when nothing reads it.
  void finishReading() const;

  bool isClosed() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro
