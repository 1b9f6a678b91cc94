// Traffic towards the app-server: requests with their time-outs and responses, notifications,
// the table of the app-server's own requests with their answers, and the file changes of
// recent items that file-change approvals refer to.
#include "connectors/codex/CodexAppServer.hpp"

#include <algorithm>

#include "connectors/codex/CodexAppServerInternal.hpp"
#include "connectors/codex/CodexTexts.hpp"

namespace kestro::codex {

namespace {

using detail::appServerLog;
using Kind = CodexAppServerError::Reason::Kind;

// Requests whose `threadId` the host takes control of.
bool controlsThread(std::string_view method) {
  // "thread/start" is not listed because its thread has no id yet; request marks that thread from
  // the response.
  return method == "thread/resume" || method == "turn/start" || method == "turn/steer" ||
         method == "turn/interrupt";
}

// A resumption that brings back the whole history can pass the line limit for a long thread
// and then never answer in time; the client only needs the thread's settings.
std::optional<JSONValue> withoutHistory(std::optional<JSONValue> params) {
  // Parameters that are missing, are not an object or already name "excludeTurns" pass unchanged,
  // so a caller's explicit false is respected.
  if (!params || params->objectValue() == nullptr || (*params)["excludeTurns"] != nullptr) {
    return params;
  }
  JSONValue::Object members = *params->objectValue();
  members.emplace("excludeTurns", true);
  return JSONValue(std::move(members));
}

double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

} // namespace

// ---- requests --------------------------------------------------------------------------------

Awaitable<JSONValue> CodexAppServer::request(std::string method, std::optional<JSONValue> params,
                                             std::optional<Duration> timeout) {
  // Keeps the client alive while this coroutine is suspended.
  auto self = shared_from_this();
  co_await self->waitForHandshake();
  // Read only after the handshake wait, during which the process may have changed. The copy binds
  // the request to this process even if live_ changes later.
  auto live = self->live_;
  if (!live) {
    throw self->notRunning();
  }
  if (controlsThread(method)) {
    // Control is recorded before the request is sent and is not taken back if it fails.
    if (const std::string *threadId = params ? params->stringMember("threadId") : nullptr) {
      self->markControlled(*threadId);
    }
  }
  if (method == "thread/resume") {
    params = withoutHistory(std::move(params));
  }
  // Must be worked out here, because the method name is moved into perform below.
  const bool startsThread = method == "thread/start";
  const Duration limit = timeout.value_or(self->configuration_.requestTimeout);
  JSONValue result = co_await self->perform(std::move(method), std::move(params), limit, live);
  if (startsThread) {
    // A new thread's id is known only from the result, at thread.id. A result without a string
    // there is still returned, but no thread is marked.
    if (const JSONValue *threadId = result.path("thread", "id");
        threadId != nullptr && threadId->stringValue() != nullptr) {
      self->markControlled(*threadId->stringValue());
    }
  }
  co_return result;
}

// Sends one request and waits for its outcome. The box is shared by this coroutine, the timer and
// the table entry; whichever of response, time-out or process end settles it first decides the
// result.
Awaitable<JSONValue> CodexAppServer::perform(std::string method, std::optional<JSONValue> params,
                                             Duration timeout, std::shared_ptr<Live> live) {
  auto self = shared_from_this();
  const CodexRequestId id = CodexRequestId::number(self->nextRequestNumber_++);
  OneShot<JSONValue> box;
  TaskHandle timer = self->startTimer(id, method, timeout, box);
  // Stored before the line is written, so that an immediate response finds it.
  self->inFlight_.insert_or_assign(id, PendingRequest{method, box, timer});

  CodexOutgoingMessage message{CodexOutgoingMessage::Request{id, method, std::move(params)}};
  std::exception_ptr sendFailure;
  try {
    co_await self->send(std::move(message), live);
  } catch (...) {
    sendFailure = std::current_exception();
  }
  // A request that could not be written will get no response, so its entry and timer are removed
  // before the error goes to the caller.
  if (sendFailure) {
    self->forgetInFlight(id, box);
    timer.cancel();
    std::rethrow_exception(sendFailure);
  }

  // A caller that goes away does not withdraw the request: its timer keeps running until a
  // response, the time-out or the end of the process settles it.
  std::optional<JSONValue> result;
  std::exception_ptr failure;
  try {
    auto wait = box.value();
    result = co_await std::move(wait);
  } catch (...) {
    failure = std::current_exception();
  }
  // If only the wait was cancelled, the box is still unfinished and the timer has to go on.
  if (box.isFinished()) {
    timer.cancel();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

TaskHandle CodexAppServer::startTimer(CodexRequestId id, std::string method, Duration timeout,
                                      OneShot<JSONValue> box) {
  std::weak_ptr<CodexAppServer> weak = weak_from_this();
  // The timer holds its own reference to the sleeper and only a weak one to the client, so a long
  // time-out does not keep the client alive.
  auto sleeper = sleeper_;
  // The timer outlives a caller that went away, so that the request still leaves the table.
  auto timer = [weak, sleeper, id, method, timeout, box]() -> Awaitable<void> {
    co_await sleeper->sleepFor(timeout);
    // False means the box was already settled, so the response won the race and there is no
    // time-out to log.
    if (!box.resumeThrowing(CodexAppServerError::timedOut(method, seconds(timeout)))) {
      co_return;
    }
    appServerLog().error(LogMessage()
                         << "Codex " << logPublic(method) << " " << logPublic(id.key()) << " 超时");
    if (auto self = weak.lock()) {
      self->forgetInFlight(id, box);
    }
  };
  return tasks_.spawn(executor_, std::move(timer), "codex request timer");
}

// Removes the entry only if it still holds this very box, so a late timer or failed send cannot
// remove an entry that belongs to another request.
void CodexAppServer::forgetInFlight(const CodexRequestId &id, const OneShot<JSONValue> &box) {
  if (auto found = inFlight_.find(id); found != inFlight_.end() && found->second.box == box) {
    inFlight_.erase(found);
  }
}

void CodexAppServer::resolve(const CodexRequestId &id, JSONValue result) {
  auto found = inFlight_.find(id);
  // Reached, for example, by a response that arrives after its time-out, when the entry is already
  // gone.
  if (found == inFlight_.end()) {
    appServerLog().debug(LogMessage() << "无人认领的应答 " << logPublic(id.key()));
    return;
  }
  // The entry leaves the table before the box is resumed, so whatever the waiting caller does next
  // no longer finds this request in flight.
  PendingRequest pending = std::move(found->second);
  inFlight_.erase(found);
  pending.timer.cancel();
  pending.box.resume(std::move(result));
}

// Counterpart for error responses: the lookup is the same, but the error is thrown at the caller
// waiting in perform.
void CodexAppServer::resolve(const CodexRequestId &id, const CodexAppServerError &error) {
  auto found = inFlight_.find(id);
  if (found == inFlight_.end()) {
    appServerLog().debug(LogMessage() << "无人认领的应答 " << logPublic(id.key()));
    return;
  }
  PendingRequest pending = std::move(found->second);
  inFlight_.erase(found);
  pending.timer.cancel();
  pending.box.resumeThrowing(error);
}

void CodexAppServer::failAllInFlight(const CodexAppServerError &error) {
  // The table is emptied before any caller is resumed, so a request added in the meantime is
  // neither failed along with the old ones nor able to disturb the iteration.
  auto pending = std::exchange(inFlight_, {});
  for (auto &[id, request] : pending) {
    request.timer.cancel();
    request.box.resumeThrowing(error);
  }
}

// Encodes the message and writes it as one line to the given process, not to whichever is current.
// It returns once the write is done and does not wait for a response.
Awaitable<void> CodexAppServer::send(CodexOutgoingMessage message, std::shared_ptr<Live> live) {
  std::string bytes;
  try {
    bytes = message.encoded();
  } catch (const std::exception &) {
    // Encoding errors surface as transport errors that carry the message's description in place of
    // the original exception.
    throw CodexAppServerError(Kind::transport,
                              std::string(texts::encodeFailedPrefix) + message.logDescription());
  }
  // The line feed ends the message; the protocol puts one message on each line in both directions.
  bytes.push_back('\n');
  // Taken now, because the bytes are moved into the write and their size is needed for the log
  // afterwards.
  const std::size_t size = bytes.size();
  std::exception_ptr failure;
  try {
    co_await live->handle->writeStdin(std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation passes through unchanged, so callers such as resumeControlledThreads still
    // recognise it. Wrapped as a transport error it would look like a failed write.
    if (isCancellation(failure)) {
      std::rethrow_exception(failure);
    }
    throw CodexAppServerError(Kind::transport, std::string(texts::writeFailedPrefix) +
                                                   describeForUserOrLog(failure));
  }
  appServerLog().debug(LogMessage()
                       << "→ " << logPublic(message.logDescription()) << " " << size << "B");
}

// Notifications get no id, table entry or timer. The call finishes when the line is written, and
// only a missing process or a failed send is reported.
Awaitable<void> CodexAppServer::notify(std::string method, std::optional<JSONValue> params) {
  auto self = shared_from_this();
  co_await self->waitForHandshake();
  auto live = self->live_;
  if (!live) {
    throw self->notRunning();
  }
  CodexOutgoingMessage message{
      CodexOutgoingMessage::Notification{std::move(method), std::move(params)}};
  co_await self->send(std::move(message), live);
}

// ---- server requests -------------------------------------------------------------------------

void CodexAppServer::surface(CodexRequestId id, std::string method, JSONValue params) {
  // The request gets its own copy of the cached changes, so later evictions from the cache do not
  // affect it. Without a cached item the list stays empty.
  std::vector<CodexFileChange> changes;
  if (const JSONValue *itemId = params["itemId"]; itemId && itemId->stringValue()) {
    if (auto cached = fileChangeCache_.find(*itemId->stringValue());
        cached != fileChangeCache_.end()) {
      changes = cached->second;
    }
  }
  CodexServerRequest request(std::move(id), std::move(method), std::move(params),
                             std::move(changes));
  request.life = life_;
  const std::string key = request.key();
  // A reused key replaces the stored request but keeps its place in the order, so the order holds
  // each key once.
  if (serverRequests_.insert_or_assign(key, request).second) {
    serverRequestOrder_.push_back(key);
  }
  // The mark belonged to the earlier request under this key; left in place, it would make the new
  // one unanswerable.
  answering_.erase(key);
  while (serverRequestOrder_.size() > maxPendingServerRequests) {
    // A copy, because dropServerRequest erases this element from the order while still using the
    // key.
    const std::string oldest = serverRequestOrder_.front();
    appServerLog().error(LogMessage() << "挂起的 Codex 请求过多，丢掉最旧的 " << logPublic(oldest));
    dropServerRequest(oldest);
  }
  appServerLog().info(LogMessage() << "挂起 Codex 服务端请求 " << logPublic(request.method) << " "
                                   << logPublic(key));
  publish({CodexAppServerEvent::ServerRequest{std::move(request)}});
}

void CodexAppServer::dropServerRequest(const std::string &key) {
  // The table decides whether the request exists, so dropping an unknown or already dropped key
  // does nothing. Otherwise the table, the order and the answering marks are cleaned together.
  if (serverRequests_.erase(key) == 0) {
    return;
  }
  std::erase(serverRequestOrder_, key);
  answering_.erase(key);
}

// Empties the requests and the file-change cache together. An answer still being written finds its
// request gone afterwards and leaves the tables alone.
void CodexAppServer::clearServerRequests() {
  serverRequests_.clear();
  serverRequestOrder_.clear();
  answering_.clear();
  fileChangeCache_.clear();
  fileChangeOrder_.clear();
}

Awaitable<void> CodexAppServer::respond(std::string key, JSONValue result) {
  auto self = shared_from_this();
  auto found = self->serverRequests_.find(key);
  // A request whose answer is being written is refused with the same error as an unknown key.
  if (found == self->serverRequests_.end() || self->answering_.contains(key)) {
    throw CodexAppServerError(Kind::unknownRequest, std::string(texts::unknownRequestPrefix) + key);
  }
  CodexOutgoingMessage message{CodexOutgoingMessage::Response{found->second.id, std::move(result)}};
  co_await self->answer(std::move(key), std::move(message));
}

// Answers with an error code and message in place of a result; checks and bookkeeping are the same
// as above.
Awaitable<void> CodexAppServer::respond(std::string key, std::int64_t errorCode,
                                        std::string message) {
  auto self = shared_from_this();
  auto found = self->serverRequests_.find(key);
  if (found == self->serverRequests_.end() || self->answering_.contains(key)) {
    throw CodexAppServerError(Kind::unknownRequest, std::string(texts::unknownRequestPrefix) + key);
  }
  CodexOutgoingMessage failure{
      CodexOutgoingMessage::Failure{found->second.id, errorCode, std::move(message)}};
  co_await self->answer(std::move(key), std::move(failure));
}

// Expects a key that is in the table and not yet being answered, which both respond methods check
// first.
Awaitable<void> CodexAppServer::answer(std::string key, CodexOutgoingMessage message) {
  auto self = shared_from_this();
  auto live = self->live_;
  if (!live) {
    throw self->notRunning();
  }
  // Copied so that after the write it can be compared with whatever is then stored under the key.
  const CodexServerRequest answered = self->serverRequests_.at(key);
  // A second answer while this one is written (the phone's answer given twice, from two phones
  // at once) finds the request answered, instead of being written too and reported as sent.
  self->answering_.insert(key);
  std::exception_ptr failure;
  try {
    co_await self->send(std::move(message), live);
  } catch (...) {
    failure = std::current_exception();
  }
  // While the line was written the process may have ended and a new one reused the key.
  if (auto found = self->serverRequests_.find(key);
      self->live_ == live && found != self->serverRequests_.end() && found->second == answered) {
    self->answering_.erase(key);
    // After a failed write only the mark is removed, so the request is pending again and can be
    // answered once more. After a successful one it leaves the table.
    if (!failure) {
      self->dropServerRequest(key);
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Lists the requests in the order their keys were first stored. Those being answered are hidden,
// and reappear if the write fails.
std::vector<CodexServerRequest> CodexAppServer::pendingServerRequests() const {
  std::vector<CodexServerRequest> pending;
  pending.reserve(serverRequestOrder_.size());
  for (const auto &key : serverRequestOrder_) {
    if (auto found = serverRequests_.find(key);
        found != serverRequests_.end() && !answering_.contains(key)) {
      pending.push_back(found->second);
    }
  }
  return pending;
}

std::optional<CodexServerRequest> CodexAppServer::pendingServerRequest(std::string_view key) const {
  if (auto found = serverRequests_.find(std::string(key));
      found != serverRequests_.end() && !answering_.contains(found->first)) {
    return found->second;
  }
  return std::nullopt;
}

std::optional<CodexServerRequest>
CodexAppServer::pendingServerRequestForPhone(std::string_view phoneId) const {
  // The part before the last '@' is the key, so "a@b@3" looks up "a@b"; without an '@' the whole
  // string is used. Comparing the full phone id afterwards makes the rest match too, so an id
  // whose suffix differs finds nothing.
  const std::size_t at = phoneId.rfind('@');
  auto found = pendingServerRequest(phoneId.substr(0, at));
  if (!found || found->phoneId() != phoneId) {
    return std::nullopt;
  }
  return found;
}

std::vector<CodexServerRequest>
CodexAppServer::discardServerRequests(std::string_view threadId,
                                      std::optional<std::string_view> turnId) {
  // Those whose answer is being written go too: a failed write does not bring them back.
  std::vector<CodexServerRequest> discarded;
  // Matches are collected first and dropped in a second loop, because dropServerRequest erases
  // from the order this loop walks through.
  for (const auto &key : serverRequestOrder_) {
    const auto found = serverRequests_.find(key);
    if (found == serverRequests_.end()) {
      continue;
    }
    const CodexServerRequest &request = found->second;
    const bool sameThread = request.threadId && *request.threadId == threadId;
    // Without a turn id every request of the thread matches. With one, a request that names no
    // turn is kept.
    const bool sameTurn = !turnId || (request.turnId && *request.turnId == *turnId);
    if (sameThread && sameTurn) {
      discarded.push_back(request);
    }
  }
  for (const auto &request : discarded) {
    dropServerRequest(request.key());
  }
  return discarded;
}

// ---- file changes of recent items ------------------------------------------------------------

void CodexAppServer::cacheFileChanges(const CodexItem &item) {
  // An item without changes leaves an earlier entry under its id in place.
  if (item.changes.empty()) {
    return;
  }
  // Storing the same item again replaces its changes but not its place in the order. The order
  // thus holds each cached id once, and the loop below evicts the item that was stored first.
  if (fileChangeCache_.insert_or_assign(item.id, item.changes).second) {
    fileChangeOrder_.push_back(item.id);
  }
  while (fileChangeOrder_.size() > maxCachedFileChangeItems) {
    fileChangeCache_.erase(fileChangeOrder_.front());
    fileChangeOrder_.pop_front();
  }
}

} // namespace kestro::codex
