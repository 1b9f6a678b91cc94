#pragma once

// The framing both ends of the admin socket share: one UTF-8 JSON line each way, the client's
// request and then the daemon's reply, read here with a size limit and an optional time limit.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "util/Error.hpp"

namespace kestro {

class UnixSocketConnection;

// A line that could not be read. `userMessage()` is the description the other texts of the
// channel quote.
class AdminChannelError : public Error {
public:
  enum class Kind {
    timedOut, // "等后台应答超时"
    closed,   // "连接被对方关掉了": the stream ended before any byte
    tooLong,  // "应答太长": more than `maxLineBytes` without a line feed
  };

  explicit AdminChannelError(Kind kind);
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

namespace AdminChannel {

inline constexpr std::size_t maxLineBytes = 262144;

// Starts reading the connection and returns the bytes before its first line feed (the rest of
// what arrived is ignored), or, at the end of the stream, whatever came without a line feed.
// Throws AdminChannelError; `timedOut` once `limit` has passed (no limit when absent).
Awaitable<std::string> readLine(std::shared_ptr<UnixSocketConnection> connection, Clock &clock,
                                std::optional<Duration> limit);

} // namespace AdminChannel
} // namespace kestro
