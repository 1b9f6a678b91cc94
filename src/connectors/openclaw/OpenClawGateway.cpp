/*
 * Runs one WebSocket session as coroutines on an executor: connect() opens the transport, starts
 * receiveLoop() and sends the first frame through perform(), which request() also uses once the
 * state is connected. Incoming text goes from receiveLoop() to handle(), which resumes the OneShot
 * kept in inFlight_ under the response's id, resumes challenge_, or pushes an event for
 * nextEvent(). finish() ends the session after close(), a failed handshake or a lost connection,
 * and fails whatever still waits. It can run while another coroutine is suspended, so state_ and
 * connection_ read before a co_await may be stale after it.
 */
#include "connectors/openclaw/OpenClawGateway.hpp"

#include <cmath>

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connector_kit/net/KeepAlive.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::openclaw {

namespace {

const PlatformLogger &log() {
  static const PlatformLogger logger = PlatformLogger::agent("openclaw");
  return logger;
}

using Kind = OpenClawGatewayError::Kind;

OpenClawGatewayError closedError() {
  return OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已断开");
}

OpenClawGatewayError notConnectedError() {
  return OpenClawGatewayError(Kind::notConnected, std::nullopt, "OpenClaw Gateway 没有连上");
}

// A whole number (an integer, or a double with an integral value) as an integer.
std::optional<std::int64_t> wholeNumber(const Json &value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound stays below 2^63 (about 9.223e18), because casting a double outside the int64
    // range is undefined. 4.0 gives 4; 4.5, NaN and 1e19 give nothing.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

} // namespace

namespace {

// Builds the English description, with the code in brackets only when there is one: requestFailed
// with code "X" and message "m" gives "OpenClaw gateway request failed (X): m".
std::string gatewayErrorDescription(OpenClawGatewayError::Kind kind,
                                    const std::optional<std::string> &code,
                                    const std::string &message) {
  using Kind = OpenClawGatewayError::Kind;
  std::string text = "OpenClaw gateway ";
  switch (kind) {
  case Kind::unreachable:
    text += "unreachable";
    break;
  case Kind::rejected:
    text += "rejected the connection";
    break;
  case Kind::protocolMismatch:
    text += "protocol mismatch";
    break;
  case Kind::timedOut:
    text += "timed out";
    break;
  case Kind::closed:
    text += "closed";
    break;
  case Kind::notConnected:
    text += "not connected";
    break;
  case Kind::requestFailed:
    text += "request failed";
    break;
  }
  if (code) {
    text += " (" + *code + ")";
  }
  return text + ": " + message;
}

} // namespace

// The base class gets both the long description and the bare message; message() returns the
// latter. The base is initialised before the members, so the description has read the code by the
// time it is moved into code_.
OpenClawGatewayError::OpenClawGatewayError(Kind kind, std::optional<std::string> code,
                                           std::string message)
    : Error(gatewayErrorDescription(kind, code, message), message), kind_(kind),
      code_(std::move(code)) {}

std::shared_ptr<WebSocketTransport> makeOpenClawWebSocketTransport(std::shared_ptr<Clock> clock) {
  BeastWebSocketTransport::Settings settings;
  settings.maxMessageSize = OpenClawGateway::maximumMessageSize;
  settings.checksRelayVersion = false;
  settings.handshakeTimeout = std::chrono::seconds(8);
  settings.clock = std::move(clock);
  return std::make_shared<BeastWebSocketTransport>(settings);
}

OpenClawGateway::Configuration OpenClawGateway::Configuration::from(const OpenClawConfig &config,
                                                                    std::string clientVersion) {
  Configuration configuration;
  configuration.url = config.gatewayURL();
  configuration.token = config.token;
  configuration.password = config.password;
  configuration.clientVersion = std::move(clientVersion);
  return configuration;
}

std::shared_ptr<OpenClawGateway>
OpenClawGateway::make(Executor executor, std::shared_ptr<WebSocketTransport> transport,
                      Configuration configuration, std::shared_ptr<Clock> clock) {
  // The constructor is private, which rules out std::make_shared here. The object must be owned by
  // a shared_ptr, since connect() and perform() call shared_from_this(), which throws otherwise.
  return std::shared_ptr<OpenClawGateway>(new OpenClawGateway(
      std::move(executor), std::move(transport), std::move(configuration), std::move(clock)));
}

OpenClawGateway::OpenClawGateway(Executor executor, std::shared_ptr<WebSocketTransport> transport,
                                 Configuration configuration, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), transport_(std::move(transport)),
      configuration_(std::move(configuration)), clock_(std::move(clock)) {}

// Reached once the last owner lets go: the receive loop holds only a weak reference and the ping
// loop none, so neither keeps the gateway alive. Waiters are failed as in finish(), but the event
// stream ends here without a `disconnected` element being pushed.
OpenClawGateway::~OpenClawGateway() {
  receiveTask_.cancel();
  pingTask_.cancel();
  if (connection_) {
    connection_->close();
  }
  challenge_.resumeThrowing(closedError());
  for (auto &[id, pending] : inFlight_) {
    pending.box.resumeThrowing(closedError());
  }
  events_.finish();
}

// Shortens the configured URL to host and port for error texts: a port of 9000 gives "host:9000",
// no port gives the host alone. A URL that does not parse or has no host is returned as
// configured.
std::string OpenClawGateway::address() const {
  auto parsed = boost::urls::parse_uri(configuration_.url);
  if (!parsed || parsed->host().empty()) {
    return configuration_.url;
  }
  std::string text = parsed->host();
  if (parsed->has_port()) {
    text += ":" + std::string(parsed->port());
  }
  return text;
}

// Minimum and maximum protocol are the same number, so exactly one version is offered, and
// validateHello() compares the answer with that same constant.
Json OpenClawGateway::connectParams(const Configuration &configuration) {
  Json client = {{"id", clientId},
                 {"displayName", "Kestro"},
                 {"version", configuration.clientVersion.empty() ? std::string("0.0.0")
                                                                 : configuration.clientVersion},
                 {"platform", "macos"},
                 {"mode", clientMode}};
  Json params = {
      {"minProtocol", protocolVersion},
      {"maxProtocol", protocolVersion},
      {"client", client},
      {"role", "operator"},
      // The gateway opens a session in a folder of the phone's choosing, outside
      // the agent's own workspace, only for an admin client.
      {"scopes", {"operator.read", "operator.write", "operator.approvals", "operator.admin"}},
      {"caps", {"tool-events", "exec-approvals"}},
      {"userAgent", "kestro/" + configuration.clientVersion}};
  // The `auth` member is left out altogether when neither secret is set; with both set, both are
  // sent.
  if (configuration.token || configuration.password) {
    Json auth = Json::object();
    if (configuration.token) {
      auth["token"] = *configuration.token;
    }
    if (configuration.password) {
      auth["password"] = *configuration.password;
    }
    params["auth"] = auth;
  }
  return params;
}

// Lenient about what is absent: a payload that is not an object, a missing or non-text `type`, and
// a missing or non-numeric `protocol` all pass. Only a contradicting value throws. With
// protocolVersion 4, a `protocol` of 4 or 4.0 passes and 3 is a protocolMismatch.
void OpenClawGateway::validateHello(const Json &payload) {
  if (!payload.is_object()) {
    return;
  }
  if (auto type = payload.find("type"); type != payload.end() && type->is_string() &&
                                        type->get_ref<const std::string &>() != "hello-ok") {
    throw OpenClawGatewayError(Kind::rejected, std::nullopt,
                               "OpenClaw Gateway 拒绝了连接：握手应答不是 hello-ok（" +
                                   type->get<std::string>() + "）");
  }
  if (auto protocol = payload.find("protocol"); protocol != payload.end()) {
    auto number = wholeNumber(*protocol);
    if (number && *number != protocolVersion) {
      throw OpenClawGatewayError(Kind::protocolMismatch, std::nullopt,
                                 "OpenClaw Gateway 的协议版本是 v" + std::to_string(*number) +
                                     "，Kestro 只支持 v" + std::to_string(protocolVersion) +
                                     "，请升级两边中较旧的一方");
    }
  }
}

Awaitable<Json> OpenClawGateway::connect() {
  auto self = shared_from_this();
  if (state_ != State::idle) {
    throw OpenClawGatewayError(Kind::notConnected, std::nullopt,
                               "OpenClaw Gateway 连接已经用过，需要重新建立");
  }
  // Set before the first suspension, so a second connect() that starts while this one waits is
  // refused by the check above.
  state_ = State::handshaking;
  const std::string unreachable = "连不上 OpenClaw Gateway（" + address() + "）";
  std::shared_ptr<WebSocketConnection> connection;
  try {
    WebSocketHeaders headers;
    connection = co_await transport_->connect(configuration_.url, headers);
  } catch (...) {
    // Cancellation is passed on unchanged so the caller's task ends as cancelled; other failures
    // become `unreachable`. Either way finish() runs first, which leaves the object closed and
    // ends the event stream.
    if (isCancellation(std::current_exception())) {
      finish("连接已关闭");
      throw;
    }
    finish("连接失败");
    throw OpenClawGatewayError(Kind::unreachable, std::nullopt, unreachable);
  }
  // close() may have run while the transport was connecting. finish() had no connection_ to close
  // at that point, so the new connection has to be closed here or it would stay open.
  if (state_ != State::handshaking) {
    connection->close();
    throw OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已关闭");
  }
  // Must be set before the receive loop runs: the loop ends the session only if connection_ is
  // still its own connection. The loop in turn must run before the waits below, because handle()
  // is what resumes them.
  connection_ = connection;
  receiveTask_ =
      spawnTask(executor_, receiveLoop(weak_from_this(), connection), "openclaw receive");

  std::exception_ptr failure;
  Json payload;
  try {
    auto challengeWait = challenge_.value();
    // The result is dropped on purpose of flow: if no challenge arrives within challengeTimeout,
    // the handshake still goes on and sends `connect`. Only an exception, such as the closed error
    // from finish(), stops it here.
    co_await withTimeout(*clock_, std::move(challengeWait), configuration_.challengeTimeout);
    Json params = connectParams(configuration_);
    payload = co_await perform("connect", std::move(params), configuration_.connectTimeout);
    validateHello(payload);
    // The session can end between the arrival of the response and the resumption of this
    // coroutine. Without this check a closed gateway would be set back to connected.
    if (state_ != State::handshaking) {
      throw OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已关闭");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    hello_ = payload;
    state_ = State::connected;
    startPing();
    co_return payload;
  }
  // Checked before the mapping below, whose last handler would otherwise turn a cancellation into
  // `unreachable`.
  if (isCancellation(failure)) {
    finish("连接已关闭");
    std::rethrow_exception(failure);
  }
  std::exception_ptr mapped;
  try {
    std::rethrow_exception(failure);
  } catch (const OpenClawGatewayError &error) {
    // Rewrites errors of the inner steps in terms of the handshake: a connection lost midway
    // (`closed`) becomes `unreachable`, and an error response to `connect` becomes `rejected` with
    // the gateway's code kept. Errors from validateHello() already have the right kind and go
    // through the default case.
    switch (error.kind()) {
    case Kind::timedOut:
      mapped = std::make_exception_ptr(OpenClawGatewayError(
          Kind::timedOut, std::nullopt, "OpenClaw Gateway 握手超时（" + address() + "）"));
      break;
    case Kind::closed:
      mapped = std::make_exception_ptr(
          OpenClawGatewayError(Kind::unreachable, std::nullopt, unreachable));
      break;
    case Kind::requestFailed:
      mapped = std::make_exception_ptr(OpenClawGatewayError(
          Kind::rejected, error.code(), "OpenClaw Gateway 拒绝了连接：" + error.message()));
      break;
    default:
      mapped = failure;
    }
  } catch (...) {
    mapped =
        std::make_exception_ptr(OpenClawGatewayError(Kind::unreachable, std::nullopt, unreachable));
  }
  finish("连接已关闭");
  std::rethrow_exception(mapped);
}

// The state check keeps callers out until the hello has been accepted. connect() sends its own
// frame during the handshake by calling perform() directly, which needs only a connection.
Awaitable<Json> OpenClawGateway::request(std::string method, std::optional<Json> params,
                                         std::optional<Duration> timeout) {
  if (state_ != State::connected) {
    throw notConnectedError();
  }
  co_return co_await perform(std::move(method), std::move(params),
                             timeout.value_or(configuration_.requestTimeout));
}

Awaitable<Json> OpenClawGateway::perform(std::string method, std::optional<Json> params,
                                         Duration timeout) {
  // Keeps the gateway alive across the suspensions below, since inFlight_ and clock_ are used
  // after them.
  auto self = shared_from_this();
  if (!connection_) {
    throw notConnectedError();
  }
  const std::string id = "kestro-" + std::to_string(nextRequestNumber_++);
  Pending pending{method, OneShot<Json>()};
  // Copies of a OneShot share one result: this one is waited on, while handle() or finish()
  // resumes the one in the map. The waiter therefore still gets its outcome after the entry has
  // been erased.
  OneShot<Json> box = pending.box;
  // Registered before sending, because the response may be handled while send() is still
  // suspended, and handle() drops a response whose id it does not find.
  inFlight_.emplace(id, std::move(pending));

  Json frame = {{"type", "req"}, {"id", id}, {"method", method}};
  if (params) {
    frame["params"] = std::move(*params);
  }
  bool sent = false;
  try {
    // With the `replace` handler, invalid UTF-8 in a parameter becomes the replacement character
    // instead of making dump() throw.
    std::string text = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
    frame = Json();
    // A local reference keeps the connection alive during the send even if finish() clears
    // connection_ meanwhile.
    auto connection = connection_;
    co_await connection->send(std::move(text));
    sent = true;
  } catch (...) {
    if (isCancellation(std::current_exception())) {
      inFlight_.erase(id);
      throw;
    }
  }
  if (!sent) {
    // What failed is not reported: the error could quote the frame.
    if (auto found = inFlight_.find(id); found != inFlight_.end()) {
      found->second.box.resumeThrowing(closedError());
      inFlight_.erase(found);
    }
  }
  std::optional<Json> answer;
  try {
    auto wait = box.value();
    // The time limit covers the wait for the response and starts once send() has returned. An
    // empty result means it ran out.
    answer = co_await withTimeout(*clock_, std::move(wait), timeout);
  } catch (...) {
    inFlight_.erase(id);
    throw;
  }
  if (!answer) {
    // With the entry removed, a response that arrives late matches nothing in handle() and is
    // dropped.
    inFlight_.erase(id);
    // Rounded to whole seconds for the text: 1.5 s is shown as 2.
    const long seconds = std::lround(durationSeconds(timeout));
    throw OpenClawGatewayError(Kind::timedOut, std::nullopt,
                               "OpenClaw Gateway 在 " + std::to_string(seconds) + " 秒内没有回应 " +
                                   method);
  }
  co_return std::move(*answer);
}

Awaitable<std::optional<OpenClawGateway::Event>> OpenClawGateway::nextEvent() {
  // The wait runs on a local copy of the queue, which shares its contents with events_, so the
  // suspended coroutine does not touch the gateway itself.
  auto events = events_;
  co_return co_await events.next();
}

void OpenClawGateway::close() { finish("连接已关闭"); }

void OpenClawGateway::finish(const std::string &reason) {
  if (state_ == State::closed) {
    return;
  }
  // Set first, so that code resumed by the steps below sees a closed session and a nested call of
  // finish() returns at once.
  state_ = State::closed;
  receiveTask_.cancel();
  receiveTask_ = TaskHandle();
  pingTask_.cancel();
  pingTask_ = TaskHandle();
  // Cleared before closing, so when the receive loop notices the close it finds that connection_
  // is no longer its own and does nothing.
  if (auto connection = std::exchange(connection_, nullptr)) {
    connection->close();
  }
  challenge_.resumeThrowing(closedError());
  // The map is emptied before anyone is resumed: perform() erases its id from inFlight_ when its
  // wait throws, which must not disturb this loop.
  auto waiting = std::exchange(inFlight_, {});
  for (auto &[id, pending] : waiting) {
    pending.box.resumeThrowing(closedError());
  }
  // Pushed before the queue is finished, so readers get the reason as the last element and then
  // the end of the stream.
  events_.push(Event{{}, std::nullopt, reason});
  events_.finish();
}

void OpenClawGateway::startPing() {
  pingTask_.cancel();
  pingTask_ = TaskHandle();
  if (configuration_.pingInterval > Duration::zero() && connection_) {
    pingTask_ = spawnTask(executor_, pingLoop(connection_, clock_, configuration_.pingInterval),
                          "openclaw ping");
  }
}

// Takes the connection and the clock rather than the gateway, so pinging does not extend the
// gateway's life. A failed ping only ends this loop; the end of the session is noticed by
// receiveLoop().
Awaitable<void> OpenClawGateway::pingLoop(std::shared_ptr<WebSocketConnection> connection,
                                          std::shared_ptr<Clock> clock, Duration interval) {
  KeepAlive plan{.interval = interval, .onFailure = KeepAlive::OnFailure::end};
  auto ping = [connection] { return connection->sendPing(); };
  co_await keepAlive(std::move(clock), std::move(plan), std::move(ping));
}

// The weak reference is locked after each frame and released before the next read, so a gateway
// nobody owns can be destroyed while the loop waits for text.
Awaitable<void> OpenClawGateway::receiveLoop(std::weak_ptr<OpenClawGateway> weak,
                                             std::shared_ptr<WebSocketConnection> connection) {
  for (;;) {
    std::string text;
    std::optional<std::string> ended;
    try {
      text = co_await connection->receiveText();
    } catch (const WebSocketClosed &closed) {
      // Code 1000 with reason "bye" gives "连接被关闭（1000：bye）"; without a reason only the code is
      // shown.
      ended = "连接被关闭（" + std::to_string(closed.code()) +
              (closed.reason().empty() ? std::string() : "：" + closed.reason()) + "）";
    } catch (const boost::system::system_error &failure) {
      // A cancelled read leaves the loop as an exception, without calling finish(): whoever
      // cancelled the task is already ending the session.
      rethrowIfCancelled(failure);
      ended = "连接中断";
    } catch (...) {
      ended = "连接中断";
    }
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    if (ended) {
      // A receive loop of a connection already replaced or closed has nothing to end.
      if (self->connection_ == connection) {
        self->finish(*ended);
      }
      co_return;
    }
    self->handle(text);
  }
}

void OpenClawGateway::handle(const std::string &text) {
  // Read with a bound on nesting: copying a payload takes a call per level, so a frame nested
  // deeper would overflow the stack.
  Json frame;
  try {
    frame = ProtocolJSON::parse(text);
  } catch (const DecodingError &) {
    // A frame that fails to parse becomes null and takes the same way out as one that is not an
    // object.
    frame = Json();
  }
  auto type = frame.is_object() ? frame.find("type") : frame.end();
  if (!frame.is_object() || type == frame.end() || !type->is_string()) {
    // The frame's content is never logged: it may echo what was sent.
    log().debug("忽略无法解析的 Gateway 帧");
    return;
  }
  const std::string &kind = type->get_ref<const std::string &>();
  if (kind == "res") {
    auto idMember = frame.find("id");
    if (idMember == frame.end()) {
      return;
    }
    std::string id;
    if (idMember->is_string()) {
      id = idMember->get<std::string>();
    } else if (auto number = wholeNumber(*idMember)) {
      id = std::to_string(*number);
    } else {
      return;
    }
    // No entry means the request timed out, was cancelled or was answered before, so the response
    // is ignored.
    auto found = inFlight_.find(id);
    if (found == inFlight_.end()) {
      return;
    }
    OneShot<Json> box = found->second.box;
    // Erased before the waiter is resumed, so a second response with the same id has no effect.
    inFlight_.erase(found);
    auto ok = frame.find("ok");
    // Only a boolean true counts as success; a missing `ok` or a value such as 1 is handled as an
    // error response.
    if (ok != frame.end() && ok->is_boolean() && ok->get<bool>()) {
      auto payload = frame.find("payload");
      box.resume(payload == frame.end() ? Json() : *payload);
      return;
    }
    std::string message = "未知错误";
    std::optional<std::string> code;
    if (auto error = frame.find("error"); error != frame.end() && error->is_object()) {
      if (auto text = error->find("message"); text != error->end() && text->is_string()) {
        message = text->get<std::string>();
      }
      if (auto text = error->find("code"); text != error->end() && text->is_string()) {
        code = text->get<std::string>();
      }
    }
    box.resumeThrowing(OpenClawGatewayError(Kind::requestFailed, code, message));
    return;
  }
  if (kind == "event") {
    auto name = frame.find("event");
    if (name == frame.end() || !name->is_string()) {
      return;
    }
    auto payload = frame.find("payload");
    // Goes to the waiting connect() and not into the event stream. Its arrival is what matters:
    // connect() does not use the payload.
    if (name->get_ref<const std::string &>() == "connect.challenge") {
      challenge_.resume(payload == frame.end() ? std::optional<Json>(Json())
                                               : std::optional<Json>(*payload));
      return;
    }
    // Events that arrive during the handshake are queued too; only a closed session drops them. A
    // missing payload is passed on as no value, while an explicit null stays a JSON null.
    if (state_ == State::closed) {
      return;
    }
    events_.push(Event{name->get<std::string>(),
                       payload == frame.end() ? std::nullopt : std::optional<Json>(*payload),
                       std::nullopt});
  }
}

} // namespace kestro::openclaw
