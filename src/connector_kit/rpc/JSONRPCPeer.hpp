#pragma once

// One end of a JSON-RPC 2.0 conversation over newline-delimited JSON. The peer does not own
// the stream: its owner feeds it the bytes read from the other side (`receive`) and gives it,
// at construction, the operation that writes one outgoing message (the owner appends "\n").
//
// A serialised object: call it from its executor's thread only. Requests wait outside the
// peer, so any number may be outstanding; incoming notifications are handled one at a time in
// arrival order (the next line waits for the handler); incoming requests run concurrently, in
// coroutines the peer owns until `shutdown`.
//
// A long line is decoded on the peer kit's own reading thread, one such line at a time in the
// whole process, so that neither its parsing holds up the executor nor many of them at once fill
// memory with their trees. A line that is not JSON, or one with more than `maxLineValues` values,
// is answered with an error without an id (code -32700 or -32600) and dropped, as is a request
// whose id is not a number, null or a text of at most `maxIdBytes`.
//
// The incoming requests still waiting for their answers may be bounded (`setRequestLimits`) by
// count and by what they hold (`messageCost`); one past either bound is answered at once with
// the error -32000 and not handled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "util/Error.hpp"

namespace kestro {

// The protocol's error object, sent and received; its message is the user text, and the
// description names the code as well.
class JSONRPCError : public Error {
public:
  static constexpr std::int64_t parseError = -32700;
  static constexpr std::int64_t invalidRequest = -32600;
  static constexpr std::int64_t methodNotFound = -32601;
  static constexpr std::int64_t invalidParams = -32602;
  static constexpr std::int64_t internalError = -32603;
  // Implementation-defined: too many of the other side's requests wait for their answers.
  static constexpr std::int64_t tooManyRequests = -32000;

  JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data = {});

  std::int64_t code() const { return code_; }
  const std::string &message() const { return ownUserMessage(); }
  const std::optional<JSONValue> &data() const { return data_; }

  // {"code", "message"} plus "data" when set.
  JSONValue json() const;
  // Reads an error object from the other side; anything missing or malformed falls back to
  // -32603 and "未知错误".
  static JSONRPCError fromJSON(const JSONValue &json);

  bool operator==(const JSONRPCError &other) const {
    return code_ == other.code_ && message() == other.message() && data_ == other.data_;
  }

private:
  std::int64_t code_;
  std::optional<JSONValue> data_;
};

// The peer's own failures: an English description for logs and a user text.
class JSONRPCPeerError : public Error {
public:
  enum class Kind { timeout, closed, unencodable };

  static JSONRPCPeerError timeout(const std::string &method);
  static JSONRPCPeerError closed(const std::string &reason);
  static JSONRPCPeerError unencodable(const std::string &method);

  Kind kind() const { return kind_; }
  // The method, or the close reason.
  const std::string &text() const { return text_; }

  bool operator==(const JSONRPCPeerError &other) const {
    return kind_ == other.kind_ && text_ == other.text_;
  }

private:
  JSONRPCPeerError(Kind kind, std::string text, const std::string &userText);
  Kind kind_;
  std::string text_;
};

struct WaitingRequest;

class JSONRPCPeer : public std::enable_shared_from_this<JSONRPCPeer> {
public:
  // Writes one encoded message (no line terminator). Called on the peer's executor.
  using Send = std::function<void(std::string line)>;
  // Answers an incoming request; throw JSONRPCError to choose the error sent back.
  using RequestHandler = std::function<Awaitable<JSONValue>(std::string method, JSONValue params)>;
  using NotificationHandler = std::function<Awaitable<void>(std::string method, JSONValue params)>;
  // Learns of each response sent: the result, or none when an error was sent.
  using ResponseObserver =
      std::function<void(const std::string &method, const std::optional<JSONValue> &result)>;

  // The most bytes kept for one unfinished line; a longer line is dropped whole.
  static constexpr std::size_t maxLineBytes = 16 * 1024 * 1024;
  // The most values (objects, arrays and the members and elements in them) one line may hold:
  // its tree takes far more memory than its text, about 200 bytes a value.
  static constexpr std::size_t maxLineValues = 100'000;
  // The longest text id of an incoming request that is answered; an answer echoes it.
  static constexpr std::size_t maxIdBytes = 1024;
  // Lines at least this long are decoded off the executor.
  static constexpr std::size_t asideLineBytes = 64 * 1024;

  // `clock` times the requests' limits.
  static std::shared_ptr<JSONRPCPeer> create(Executor executor, Send send,
                                             std::shared_ptr<Clock> clock);

  bool isClosed() const { return closedReason_.has_value(); }

  // Replaces both handlers at once (either may be empty).
  void setHandlers(RequestHandler request, NotificationHandler notification);
  void setResponseObserver(ResponseObserver observer);
  // Lowers (or restores) the limit of one unfinished line, at most `maxLineBytes`; it applies
  // from the end of the next `receive`.
  void setLineLimit(std::size_t bytes);
  std::size_t lineLimit() const { return lineLimit_; }
  // Bytes received and kept for lines not handled yet.
  std::size_t bufferedBytes() const { return buffer_.size(); }

  // About what a message held in memory costs: its texts and a share for each value of its tree.
  static std::size_t messageCost(const std::string &method, const JSONValue &params);
  // What the waiting incoming requests of several peers hold together, and may hold.
  struct SharedRequestBudget {
    explicit SharedRequestBudget(std::size_t maxBytes) : maxBytes(maxBytes) {}
    const std::size_t maxBytes;
    std::size_t usedBytes = 0;
  };
  // A request is taken while fewer than `maxCount` wait and it fits either in `ownBytes` beside
  // this peer's waiting requests or in what the shared budget has left; it counts against both.
  struct RequestLimits {
    std::size_t maxCount = SIZE_MAX;
    std::size_t ownBytes = SIZE_MAX;
    std::shared_ptr<SharedRequestBudget> shared;
  };
  // Bounds the incoming requests waiting for their answers (unbounded unless set), from the next
  // request on.
  void setRequestLimits(RequestLimits limits);
  std::size_t waitingRequests() const { return waitingRequests_; }
  // What the waiting incoming requests hold together (`messageCost` of each).
  std::size_t waitingRequestBytes() const { return waitingRequestBytes_; }

  // Sends a request and returns the result of its response. Throws the JSONRPCError of an
  // error response, or JSONRPCPeerError (timeout, closed, unencodable).
  Awaitable<JSONValue> request(std::string method, JSONValue params,
                               std::optional<Duration> timeout = std::nullopt);

  // Sends a notification; problems are logged, never thrown.
  void notify(const std::string &method, const JSONValue &params);

  // Feeds the next chunk of the incoming stream; returns once every complete line in it has
  // been handled. The owner awaits each call before making the next.
  Awaitable<void> receive(std::string bytes);

  // Closes the peer and fails every waiting request with `reason`; later calls do nothing.
  void close(const std::string &reason);
  // Closes the peer, then cancels the handlers of incoming requests still running and waits
  // until they have ended.
  Awaitable<void> shutdown(std::string reason);

  JSONRPCPeer(Executor executor, Send send, std::shared_ptr<Clock> clock);

private:
  using Outcome = std::variant<JSONValue, JSONRPCError>;
  friend struct WaitingRequest;

  static Awaitable<void> handleLine(std::shared_ptr<JSONRPCPeer> self, std::string line);
  void handleResponse(const JSONValue &message, const JSONValue *id);
  // Answers a line that cannot be read as a message; it has no id to answer under.
  void sendIdlessError(const JSONRPCError &error);
  void sendResponse(const JSONValue &id, const std::string &method, const Outcome &outcome);
  static Awaitable<void> serveRequest(std::weak_ptr<JSONRPCPeer> peer, RequestHandler handler,
                                      std::string method, JSONValue params, JSONValue id,
                                      std::shared_ptr<WaitingRequest> waiting);

  Executor executor_;
  Send send_;
  std::shared_ptr<Clock> clock_;
  std::string buffer_;
  std::size_t scannedPrefixLength_ = 0;
  std::size_t lineLimit_ = maxLineBytes;
  // A line went over the limit: what follows up to its line feed is dropped.
  bool discardingLine_ = false;
  bool receiving_ = false;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, OneShot<JSONValue>> pending_;
  RequestHandler requestHandler_;
  NotificationHandler notificationHandler_;
  ResponseObserver responseObserver_;
  std::optional<std::string> closedReason_;
  RequestLimits requestLimits_;
  std::size_t waitingRequests_ = 0;
  std::size_t waitingRequestBytes_ = 0;
  TaskScope requests_;
};

} // namespace kestro
