/*
 * Turns a byte stream into newline-delimited JSON-RPC 2.0 messages and carries requests,
 * notifications and answers in both directions. `receive` cuts lines and hands them one after
 * another to `handleLine`, which settles a waiting `request`, awaits the notification handler, or
 * spawns `serveRequest` so that reading goes on. `pending_` links the ids of outgoing requests to
 * the boxes their callers wait on, and `WaitingRequest` keeps the counters that bound incoming
 * ones. Once `closedReason_` is set, new requests fail, and lines, notifications and answers are
 * dropped. Calls of `receive` must not overlap, since the buffer offsets live across its waits.
 */
#include "connector_kit/rpc/JSONRPCPeer.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

const PlatformLogger &rpcLog() {
  static const PlatformLogger log = PlatformLogger::agent("jsonrpc");
  return log;
}

JSONValue envelope(const JSONValue &id) {
  return JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}});
}

// Works on a copy, so `base` stays as it was. `base` must be an object, because its pointer is
// dereferenced unchecked.
JSONValue withMember(const JSONValue &base, std::string_view key, JSONValue value) {
  JSONValue::Object object = *base.objectValue();
  object.insert_or_assign(std::string(key), std::move(value));
  return object;
}

// How a line reads: its message, or the code of the error it is answered with.
struct DecodedLine {
  // Empty exactly when `refusal` is not 0.
  std::optional<JSONValue> message;
  std::int64_t refusal = 0;
};

// The containers and separators outside strings, plus one: at least the number of values the
// text holds. Stops once past `limit`.
std::size_t countValues(std::string_view text, std::size_t limit) {
  // The one stands for the outermost value. `{"a":[1,2]}` has one brace, one bracket and one
  // comma, so it counts 4: the object, the array and two numbers. An empty container counts one
  // too many, which keeps the result an upper bound.
  std::size_t count = 1;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and let its commas count as separators.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if ((c == '{' || c == '[' || c == ',') && ++count > limit) {
      // The count is then `limit` + 1, which is all the caller needs to refuse the line.
      break;
    }
  }
  return count;
}

// Counts before parsing, so a line with too many values is refused without its tree being built.
DecodedLine decodeLine(std::string_view line) {
  // A text shorter than the limit cannot hold more values than it has bytes.
  if (line.size() >= JSONRPCPeer::maxLineValues &&
      countValues(line, JSONRPCPeer::maxLineValues) > JSONRPCPeer::maxLineValues) {
    return {std::nullopt, JSONRPCError::invalidRequest};
  }
  // Malformed JSON alone becomes a refusal; other exceptions go on to the caller.
  try {
    return {JSONValue::parse(line), 0};
  } catch (const DecodingError &) {
    return {std::nullopt, JSONRPCError::parseError};
  }
}

// One thread for the whole process: long lines are decoded one at a time, so the memory their
// trees take while they are built is that of one line, however many peers receive them.
boost::asio::thread_pool &readingThread() {
  // Never destroyed, as the shared blocking pool.
  static auto *pool = new boost::asio::thread_pool(1);
  return *pool;
}

// Decodes on the reading thread; the text is let go there too.
Awaitable<DecodedLine> decodeAside(std::string line) {
  OneShot<DecodedLine> box;
  auto job = [box, text = std::move(line)]() mutable {
    // Whatever is thrown travels through the box. If it escaped here, it would end up on the
    // pool's thread and the waiting coroutine would not be resumed.
    try {
      box.resume(decodeLine(text));
    } catch (...) {
      box.resumeThrowing(std::current_exception());
    }
    std::string().swap(text);
  };
  boost::asio::post(readingThread(), std::move(job));
  DecodedLine decoded = co_await box.value();
  co_return decoded;
}

} // namespace

// ---- errors ----------------------------------------------------------------------------------

JSONRPCError::JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data)
    : Error("JSON-RPC error " + std::to_string(code) + ": " + message, message), code_(code),
      data_(std::move(data)) {}

JSONValue JSONRPCError::json() const {
  JSONValue::Object object{{"code", code_}, {"message", message()}};
  if (data_) {
    object.emplace("data", *data_);
  }
  return object;
}

// Reads leniently, because the other side wrote it: each unusable part gets its own fallback. A
// code of "x" with the message "busy" gives `internalError` with "busy", and a value that is no
// object gives the fallback for both.
JSONRPCError JSONRPCError::fromJSON(const JSONValue &json) {
  if (json.objectValue() == nullptr) {
    return JSONRPCError(internalError, "未知错误");
  }
  std::int64_t code = internalError;
  if (const JSONValue *member = json["code"]) {
    code = member->intValue().value_or(internalError);
  }
  std::string message = "未知错误";
  if (const JSONValue *member = json["message"]; member && member->stringValue()) {
    message = *member->stringValue();
  }
  std::optional<JSONValue> data;
  if (const JSONValue *member = json["data"]) {
    data = *member;
  }
  return JSONRPCError(code, std::move(message), std::move(data));
}

namespace {

std::string peerErrorDescription(JSONRPCPeerError::Kind kind, const std::string &text) {
  switch (kind) {
  case JSONRPCPeerError::Kind::timeout:
    return "JSON-RPC request timed out: " + text;
  case JSONRPCPeerError::Kind::closed:
    return "JSON-RPC peer closed: " + text;
  case JSONRPCPeerError::Kind::unencodable:
    return "JSON-RPC parameters cannot be encoded: " + text;
  }
  return "JSON-RPC peer failed: " + text;
}

} // namespace

JSONRPCPeerError::JSONRPCPeerError(Kind kind, std::string text, const std::string &userText)
    : Error(peerErrorDescription(kind, text), userText), kind_(kind), text_(std::move(text)) {}

JSONRPCPeerError JSONRPCPeerError::timeout(const std::string &method) {
  return JSONRPCPeerError(Kind::timeout, method, "等 " + method + " 的回应超时");
}

// The reason also serves as the user text, so callers should pass one that can be shown as it
// stands.
JSONRPCPeerError JSONRPCPeerError::closed(const std::string &reason) {
  return JSONRPCPeerError(Kind::closed, reason, reason);
}

JSONRPCPeerError JSONRPCPeerError::unencodable(const std::string &method) {
  return JSONRPCPeerError(Kind::unencodable, method, method + " 的参数无法编码成 JSON");
}

// ---- peer ------------------------------------------------------------------------------------

// An incoming request counted as waiting for its answer, from its arrival until its coroutine
// is gone, however it ends (cancelled, or never run).
struct WaitingRequest {
  WaitingRequest(const std::shared_ptr<JSONRPCPeer> &peer, std::size_t cost,
                 std::shared_ptr<JSONRPCPeer::SharedRequestBudget> shared)
      : peer(peer), cost(cost), shared(std::move(shared)) {
    // Both totals are charged whichever allowance let the request in, and the destructor takes the
    // same amounts back.
    peer->waitingRequests_ += 1;
    peer->waitingRequestBytes_ += cost;
    // `this->` is needed: the parameter of the same name was moved from and is empty by now.
    if (this->shared) {
      this->shared->usedBytes += cost;
    }
  }
  // A copy would give the same cost back twice.
  WaitingRequest(const WaitingRequest &) = delete;
  WaitingRequest &operator=(const WaitingRequest &) = delete;
  ~WaitingRequest() {
    if (auto self = peer.lock()) {
      self->waitingRequests_ -= 1;
      self->waitingRequestBytes_ -= cost;
    }
    // The shared budget is repaid even when the peer is gone, since it can serve other peers.
    if (shared) {
      shared->usedBytes -= cost;
    }
  }
  std::weak_ptr<JSONRPCPeer> peer;
  std::size_t cost;
  std::shared_ptr<JSONRPCPeer::SharedRequestBudget> shared;
};

JSONRPCPeer::JSONRPCPeer(Executor executor, Send send, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), send_(std::move(send)),
      clock_(Clock::required(std::move(clock), "JSONRPCPeer")) {}

// The peer must be owned by a `shared_ptr`: `request`, `receive` and `shutdown` call
// `shared_from_this`, which throws otherwise.
std::shared_ptr<JSONRPCPeer> JSONRPCPeer::create(Executor executor, Send send,
                                                 std::shared_ptr<Clock> clock) {
  return std::make_shared<JSONRPCPeer>(std::move(executor), std::move(send), std::move(clock));
}

// A change applies to messages handled later; a handler already running works from its own copy.
void JSONRPCPeer::setHandlers(RequestHandler request, NotificationHandler notification) {
  requestHandler_ = std::move(request);
  notificationHandler_ = std::move(notification);
}

void JSONRPCPeer::setResponseObserver(ResponseObserver observer) {
  responseObserver_ = std::move(observer);
}

// Callers can lower the limit, but not raise it above `maxLineBytes`.
void JSONRPCPeer::setLineLimit(std::size_t bytes) { lineLimit_ = std::min(bytes, maxLineBytes); }

// Requests already waiting keep the shared budget they were charged to, so replacing the limits
// does not upset its total.
void JSONRPCPeer::setRequestLimits(RequestLimits limits) { requestLimits_ = std::move(limits); }

// Method "ping" with `{"a":"xyz"}` costs 4 + 64 for the method, 64 for the object, 1 for the key
// and 64 + 3 for the string: 200.
std::size_t JSONRPCPeer::messageCost(const std::string &method, const JSONValue &params) {
  // About what one value of a tree takes beside its text.
  constexpr std::size_t valueOverhead = 64;
  std::size_t size = method.size() + valueOverhead;
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack. The
  // pointers lead into `params`, which must stay unchanged during the walk.
  std::vector<const JSONValue *> open{&params};
  while (!open.empty()) {
    const JSONValue *value = open.back();
    open.pop_back();
    size += valueOverhead;
    if (const std::string *text = value->stringValue()) {
      size += text->size();
    } else if (const JSONValue::Array *array = value->arrayValue()) {
      for (const JSONValue &element : *array) {
        open.push_back(&element);
      }
    } else if (const JSONValue::Object *object = value->objectValue()) {
      for (const auto &[key, member] : *object) {
        size += key.size();
        open.push_back(&member);
      }
    }
  }
  return size;
}

Awaitable<JSONValue> JSONRPCPeer::request(std::string method, JSONValue params,
                                          std::optional<Duration> timeout) {
  if (closedReason_) {
    throw JSONRPCPeerError::closed(*closedReason_);
  }
  // Keeps the peer alive while the coroutine is suspended; the clock and `pending_` are used
  // through it.
  auto self = shared_from_this();
  const std::int64_t id = nextId_;
  std::string line;
  try {
    line = JSONValue::object(
               {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}})
               .acpLineOrThrow();
  } catch (const EncodingError &) {
    throw JSONRPCPeerError::unencodable(method);
  }
  // Advanced after the encoding succeeded, so a request that could not be encoded uses up no id.
  ++nextId_;

  OneShot<JSONValue> box;
  // Registered before sending, so that even a reply arriving during `send_` finds its entry.
  pending_.emplace(id, box);
  try {
    send_(std::move(line));
  } catch (...) {
    pending_.erase(id);
    throw;
  }
  // The box stays open when the wait ends early: a late reply finds no pending entry.
  std::optional<JSONValue> result;
  std::exception_ptr failure;
  try {
    auto reply = box.value();
    if (timeout) {
      std::optional<JSONValue> value =
          co_await withTimeout(*self->clock_, std::move(reply), *timeout);
      if (!value) {
        throw JSONRPCPeerError::timeout(method);
      }
      result = std::move(value);
    } else {
      JSONValue value = co_await std::move(reply);
      result = std::move(value);
    }
  } catch (...) {
    // Held back instead of thrown on, so that the entry is removed on the same path after a reply,
    // an error, a timeout or a cancellation.
    failure = std::current_exception();
  }
  // `close` may have emptied the table meanwhile, and the comparison makes sure that the entry
  // removed is this call's own.
  if (auto found = self->pending_.find(id); found != self->pending_.end() && found->second == box) {
    self->pending_.erase(found);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

// The caller is not told when the notification is dropped, after closing or because it cannot be
// encoded. What `send_` throws does reach the caller.
void JSONRPCPeer::notify(const std::string &method, const JSONValue &params) {
  if (closedReason_) {
    return;
  }
  std::string line;
  try {
    line = JSONValue::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}})
               .acpLineOrThrow();
  } catch (const EncodingError &) {
    rpcLog().error("jsonrpc: notification unencodable, dropped");
    return;
  }
  send_(std::move(line));
}

// Chunks may break anywhere. With `{"a":1}`, a line feed and `{"b` in one chunk, the first line is
// handled, three bytes stay in the buffer, and the next call searches for a line feed from offset
// 3.
Awaitable<void> JSONRPCPeer::receive(std::string bytes) {
  if (receiving_) {
    throw std::logic_error("JSONRPCPeer::receive called while a previous call runs");
  }
  auto self = shared_from_this();
  receiving_ = true;
  if (discardingLine_) {
    // The rest of a line that went over the limit, up to its line feed, is dropped too.
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string::npos) {
      // Each way out must reset the flag, or the next call would be refused.
      receiving_ = false;
      co_return;
    }
    bytes.erase(0, newline + 1);
    discardingLine_ = false;
  }
  buffer_.append(bytes);
  std::size_t lineStart = 0;
  // Bytes searched by earlier calls hold no line feed; skipping them keeps a long line that
  // arrives in small chunks from being scanned again each time.
  std::size_t searchFrom = std::min(scannedPrefixLength_, buffer_.size());
  try {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', searchFrom);
      if (newline == std::string::npos) {
        break;
      }
      std::string line = buffer_.substr(lineStart, newline - lineStart);
      // Moved on before the line is handled, so a line whose handling throws counts as consumed
      // and is not handled again.
      lineStart = newline + 1;
      searchFrom = lineStart;
      co_await handleLine(self, std::move(line));
    }
  } catch (...) {
    buffer_.erase(0, lineStart);
    // The rest may hold complete lines not searched yet, so the next call starts from its
    // beginning.
    scannedPrefixLength_ = 0;
    receiving_ = false;
    throw;
  }
  buffer_.erase(0, lineStart);
  scannedPrefixLength_ = buffer_.size();
  if (buffer_.size() > lineLimit_) {
    rpcLog().error(LogMessage() << "jsonrpc line over limit, dropped " << buffer_.size()
                                << " bytes");
    buffer_.clear();
    // `clear` alone would keep the oversized allocation.
    buffer_.shrink_to_fit();
    scannedPrefixLength_ = 0;
    discardingLine_ = true;
  }
  receiving_ = false;
}

// A method without an id is a notification, a method with an id is a request, and anything else is
// taken as a response.
Awaitable<void> JSONRPCPeer::handleLine(std::shared_ptr<JSONRPCPeer> self, std::string line) {
  // An earlier line of the same chunk may have led to the closing.
  if (self->closedReason_) {
    co_return;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  // Also true for an empty line, so blank lines are skipped without an error answer.
  if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' '; })) {
    co_return;
  }
  // Taken now because the text may be moved away before the log lines need its length.
  const std::size_t length = line.size();
  DecodedLine decoded;
  if (length >= asideLineBytes) {
    decoded = co_await decodeAside(std::move(line));
    // The peer may have been closed while the line was being decoded aside.
    if (self->closedReason_) {
      co_return;
    }
  } else {
    decoded = decodeLine(line);
  }
  if (decoded.refusal == JSONRPCError::parseError) {
    rpcLog().error(LogMessage() << "jsonrpc: undecodable line (" << length << " bytes)");
    self->sendIdlessError(JSONRPCError(JSONRPCError::parseError, "无法解析的 JSON"));
    co_return;
  }
  if (decoded.refusal != 0) {
    rpcLog().error(LogMessage() << "jsonrpc: line of " << length << " bytes holds more than "
                                << maxLineValues << " values, dropped");
    self->sendIdlessError(JSONRPCError(JSONRPCError::invalidRequest,
                                       "消息里的值超过 " + std::to_string(maxLineValues) + " 个"));
    co_return;
  }
  // Must outlive the rest of the function: `method` and `id` point into it.
  const JSONValue message = std::move(*decoded.message);

  const JSONValue *methodMember = message["method"];
  const std::string *method = methodMember ? methodMember->stringValue() : nullptr;
  const JSONValue *id = message["id"];
  // Handlers get an empty object when `params` is absent; an explicit null is passed on as null.
  JSONValue params = JSONValue::Object{};
  if (const JSONValue *member = message["params"]) {
    params = *member;
  }

  // The test is for an absent id. A message with `"id": null` is a request and is answered with a
  // null id.
  if (method != nullptr && id == nullptr) {
    if (!self->notificationHandler_) {
      co_return;
    }
    // A copy, since `setHandlers` may replace the member while this handler is suspended.
    auto handler = self->notificationHandler_;
    std::string name = *method;
    try {
      // Later lines wait until the handler is done. It must therefore not wait for a reply from
      // this same peer, which could not be read meanwhile.
      co_await handler(name, std::move(params));
    } catch (const std::exception &error) {
      // Cancellation must go on to the caller; other failures are logged, so one bad notification
      // does not stop the reading.
      rethrowIfCancelled(error);
      rpcLog().error(LogMessage() << "jsonrpc: notification handler for " << logPublic(name)
                                  << " failed: " << logPrivate(std::string(error.what())));
    }
    co_return;
  }
  if (method != nullptr) {
    // The answer echoes the id: one that is not a number, a short text or null is not echoed.
    const std::string *text = id->stringValue();
    const JSONValue::Kind kind = id->kind();
    if ((text != nullptr && text->size() > maxIdBytes) || kind == JSONValue::Kind::array ||
        kind == JSONValue::Kind::object || kind == JSONValue::Kind::boolean) {
      rpcLog().error("jsonrpc: request with an id that cannot be answered, dropped");
      self->sendIdlessError(JSONRPCError(JSONRPCError::invalidRequest, "请求的 id 无效"));
      co_return;
    }
    const std::size_t cost = messageCost(*method, params) + (text ? text->size() : 0);
    const RequestLimits &limits = self->requestLimits_;
    auto fits = [cost](std::size_t used, std::size_t bound) {
      // Written so that the unsigned subtraction cannot wrap when more is used than the bound.
      // With a bound of 100 and 120 used, 0 is left and a cost of 30 is refused; with 60 used, 40
      // is left and it fits.
      return cost <= bound - std::min(used, bound);
    };
    // The count is a hard bound, while the bytes may fit either the peer's own allowance or the
    // shared one. Own use can thus exceed `ownBytes`.
    if (self->waitingRequests_ >= limits.maxCount ||
        !(fits(self->waitingRequestBytes_, limits.ownBytes) ||
          (limits.shared && fits(limits.shared->usedBytes, limits.shared->maxBytes)))) {
      rpcLog().error(LogMessage() << "jsonrpc: " << self->waitingRequests_
                                  << " requests wait for their answers; refused "
                                  << logPublic(*method));
      self->sendResponse(*id, *method,
                         JSONRPCError(JSONRPCError::tooManyRequests, "等待回答的请求太多，请稍后再试"));
      co_return;
    }
    // Counted before the coroutine is spawned, so the next line of the same chunk already sees it.
    auto waiting = std::make_shared<WaitingRequest>(self, cost, limits.shared);
    self->requests_.spawn(self->executor_,
                          serveRequest(self, self->requestHandler_, *method, std::move(params),
                                       *id, std::move(waiting)),
                          "jsonrpc request");
    co_return;
  }
  self->handleResponse(message, id);
}

void JSONRPCPeer::sendIdlessError(const JSONRPCError &error) {
  if (closedReason_) {
    return;
  }
  JSONValue response = withMember(envelope(nullptr), "error", error.json());
  try {
    send_(response.acpLineOrThrow());
  } catch (const EncodingError &) {
    // A fixed text always encodes.
  }
}

void JSONRPCPeer::handleResponse(const JSONValue &message, const JSONValue *id) {
  if (id == nullptr) {
    rpcLog().error("jsonrpc: message with neither method nor id, dropped");
    return;
  }
  // Outgoing ids are integers, so no other id can belong to a request of this peer.
  const auto number = id->intValue();
  if (!number) {
    rpcLog().error("jsonrpc: response with non-integer id, dropped");
    return;
  }
  auto found = pending_.find(*number);
  // Also the case for a reply that comes after its request timed out.
  if (found == pending_.end()) {
    rpcLog().error("jsonrpc: response for unknown or already-settled id, dropped");
    return;
  }
  // The entry stays until the waiting request removes it; a second response before that
  // finds the box settled and changes nothing.
  OneShot<JSONValue> box = found->second;
  // An `error` of null counts as no error.
  if (const JSONValue *error = message["error"]; error && !error->isNull()) {
    box.resumeThrowing(JSONRPCError::fromJSON(*error));
    return;
  }
  const JSONValue *result = message["result"];
  // A response with neither error nor result settles the request with null.
  box.resume(result ? *result : JSONValue());
}

// `waiting` is not used in the body: holding it as a parameter keeps the request counted until the
// coroutine frame is destroyed. The weak pointer lets the peer go while a handler still runs.
Awaitable<void> JSONRPCPeer::serveRequest(std::weak_ptr<JSONRPCPeer> peer, RequestHandler handler,
                                          std::string method, JSONValue params, JSONValue id,
                                          std::shared_ptr<WaitingRequest> waiting) {
  std::optional<Outcome> outcome;
  if (!handler) {
    outcome.emplace(JSONRPCError(JSONRPCError::methodNotFound, "不支持 " + method));
  } else {
    try {
      JSONValue result = co_await handler(method, std::move(params));
      outcome.emplace(std::move(result));
    } catch (const JSONRPCError &error) {
      // A handler chooses its own error code by throwing this type; it is sent unchanged.
      outcome.emplace(error);
    } catch (const std::exception &error) {
      // A cancelled request gets no answer.
      rethrowIfCancelled(error);
      // The failure's user text: its English description may quote paths or secrets.
      outcome.emplace(
          JSONRPCError(JSONRPCError::internalError, describeForUser(std::current_exception())));
    }
  }
  if (auto self = peer.lock()) {
    self->sendResponse(id, method, *outcome);
  }
}

void JSONRPCPeer::sendResponse(const JSONValue &id, const std::string &method,
                               const Outcome &outcome) {
  if (closedReason_) {
    return;
  }
  const JSONValue *result = std::get_if<JSONValue>(&outcome);
  JSONValue response =
      result ? withMember(envelope(id), "result", *result)
             : withMember(envelope(id), "error", std::get<JSONRPCError>(outcome).json());
  // Remembers that the other side got an error in place of the result, so that the observer is not
  // given a result that was not sent.
  bool fellBack = false;
  try {
    send_(response.acpLineOrThrow());
  } catch (const EncodingError &) {
    rpcLog().error("jsonrpc: response unencodable, falling back to internalError");
    fellBack = true;
    JSONValue fallback =
        withMember(envelope(id), "error",
                   JSONRPCError(JSONRPCError::internalError, "结果无法编码为 JSON").json());
    try {
      send_(fallback.acpLineOrThrow());
    } catch (const EncodingError &) {
      // Nothing can be sent for this id.
    }
  }
  if (responseObserver_) {
    responseObserver_(method,
                      result && !fellBack ? std::optional<JSONValue>(*result) : std::nullopt);
  }
}

Awaitable<void> JSONRPCPeer::shutdown(std::string reason) {
  auto self = shared_from_this();
  // Closing comes first, so handlers that finish during the wait below send nothing more.
  self->close(reason);
  co_await self->requests_.shutdown();
}

// The first reason stands; later calls change nothing. Running handlers are not ended here, but
// their answers are dropped.
void JSONRPCPeer::close(const std::string &reason) {
  if (closedReason_) {
    return;
  }
  closedReason_ = reason;
  // Moved out first, so that a request resumed by its box cannot change the table while it is
  // being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto &[id, box] : pending) {
    box.resumeThrowing(JSONRPCPeerError::closed(reason));
  }
}

} // namespace kestro
