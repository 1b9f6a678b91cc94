/*
 * Reads the first line of a socket connection as an awaitable, with its failures turned into
 * errors that carry an English and a Chinese text. Reading starts by handing the connection two
 * callbacks that share one collector, which gathers chunks until a line feed, too many bytes or
 * the end of the stream settles the result. The coroutine waits on that result, under a time limit
 * if one is given. It leaves the connection open, so closing is up to the caller.
 */
#include "host_kit/admin/AdminChannel.hpp"

#include <mutex>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/OneShot.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/UnixSocketConnection.hpp"

namespace kestro {

namespace {

const char *englishOf(AdminChannelError::Kind kind) {
  switch (kind) {
  case AdminChannelError::Kind::timedOut:
    return "admin channel: no line within the time limit";
  case AdminChannelError::Kind::closed:
    return "admin channel: the other end closed the connection";
  case AdminChannelError::Kind::tooLong:
    return "admin channel: line too long";
  }
  return "admin channel failure";
}

const char *chineseOf(AdminChannelError::Kind kind) {
  switch (kind) {
  case AdminChannelError::Kind::timedOut:
    return "等后台应答超时";
  case AdminChannelError::Kind::closed:
    return "连接被对方关掉了";
  case AdminChannelError::Kind::tooLong:
    return "应答太长";
  }
  return "";
}

// Gathers the chunks of one connection into its first line. Chunks arrive on the connection's
// strand; the end may be reported from another thread.
struct LineCollector {
  std::mutex mutex;
  std::string collected;
  bool settled = false;
  OneShot<std::string> result;

  void feed(std::string_view bytes) {
    std::lock_guard lock(mutex);
    if (settled) {
      return;
    }
    if (auto end = bytes.find('\n'); end != std::string_view::npos) {
      collected.append(bytes.substr(0, end));
      settled = true;
      result.resume(std::move(collected));
      return;
    }
    collected.append(bytes);
    // Exactly 262144 bytes still pass; 262145 without a line feed fail. A chunk that holds the
    // line feed returns earlier and is not measured.
    if (collected.size() > AdminChannel::maxLineBytes) {
      settled = true;
      result.resumeThrowing(AdminChannelError(AdminChannelError::Kind::tooLong));
    }
  }

  void end() {
    std::lock_guard lock(mutex);
    if (settled) {
      return;
    }
    settled = true;
    // A stream that ends after `{"ok":true}` with no line feed still yields that text, and the
    // decoder judges whether it is complete.
    if (collected.empty()) {
      result.resumeThrowing(AdminChannelError(AdminChannelError::Kind::closed));
    } else {
      result.resume(std::move(collected));
    }
  }
};

} // namespace

AdminChannelError::AdminChannelError(Kind kind)
    : Error(englishOf(kind), chineseOf(kind)), kind_(kind) {}

Awaitable<std::string> AdminChannel::readLine(std::shared_ptr<UnixSocketConnection> connection,
                                              Clock &clock, std::optional<Duration> limit) {
  auto collector = std::make_shared<LineCollector>();
  OneShot<std::string> result = collector->result;
  connection->start([collector](std::string_view bytes) { collector->feed(bytes); },
                    [collector] { collector->end(); });
  // Cancelling surfaces as `operation_aborted`, not as an AdminChannelError, so handlers for
  // channel errors do not catch it.
  auto onCancel = [result] {
    result.resumeThrowing(boost::system::system_error(boost::asio::error::operation_aborted));
  };
  auto waiting = result.value(onCancel);
  if (!limit) {
    co_return co_await std::move(waiting);
  }
  std::optional<std::string> line = co_await withTimeout(clock, std::move(waiting), *limit);
  // Only an absent value means the time ran out; an empty line is a present, empty string.
  if (!line) {
    throw AdminChannelError(AdminChannelError::Kind::timedOut);
  }
  co_return std::move(*line);
}

} // namespace kestro
