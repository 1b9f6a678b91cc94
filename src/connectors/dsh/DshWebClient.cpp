#include "connectors/dsh/DshWebClient.hpp"

#include <algorithm>
#include <charconv>

#include "async/Timeout.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/store/UUID.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

// ---- transport ---------------------------------------------------------------------------------

LoopbackDshHTTPTransport::LoopbackDshHTTPTransport(std::shared_ptr<Clock> clock)
    : clock_(Clock::required(std::move(clock), "LoopbackDshHTTPTransport")),
      client_(std::make_shared<BeastHTTPClient>(BeastHTTPClient::Configuration{.clock = clock_})) {}

namespace {

Awaitable<DshHTTPResponse> postOnce(std::shared_ptr<BeastHTTPClient> client, HTTPRequest request) {
  auto response = co_await client->send(std::move(request));
  co_return DshHTTPResponse{response.status, std::move(response.body)};
}

} // namespace

Awaitable<DshHTTPResponse> LoopbackDshHTTPTransport::post(std::string url, DshHTTPHeaders headers,
                                                          std::string body) {
  static constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) {
    throw HTTPClientError(HTTPClientError::Kind::invalidRequest, "not a loopback http URL");
  }
  const std::string_view rest = std::string_view(url).substr(prefix.size());
  std::int64_t port = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  const std::string path(end, rest.data() + rest.size());
  if (failure != std::errc() || !path.starts_with("/")) {
    throw HTTPClientError(HTTPClientError::Kind::invalidRequest, "not a loopback http URL");
  }
  HTTPRequest request = HTTPRequest::loopbackPost(port, path, std::move(body));
  request.headers.assign(headers.begin(), headers.end());
  auto clock = clock_;
  auto exchange = postOnce(client_, std::move(request));
  auto answer = co_await withTimeout(*clock, std::move(exchange), timeout);
  if (!answer) {
    throw HTTPClientError(HTTPClientError::Kind::timedOut, "no answer within 15 s");
  }
  co_return std::move(*answer);
}

// ---- errors
// --------------------------------------------------------------------------------------

namespace {

std::string categoryOf(DshWebError::Kind kind, int status, const std::string &method,
                       const std::optional<std::string> &code) {
  using Kind = DshWebError::Kind;
  switch (kind) {
  case Kind::unauthorized:
    return "unauthorized";
  case Kind::httpStatus:
    return "http " + std::to_string(status);
  case Kind::malformedResponse:
    return "malformed " + method;
  case Kind::remote:
    return "remote " + code.value_or("?");
  case Kind::streamFailed:
    return "stream " + code.value_or("?");
  case Kind::disconnected:
    return "disconnected";
  case Kind::timeout:
    return "timeout";
  }
  return {};
}

} // namespace

// what() is the log category: it never carries the harness's own text.
DshWebError::DshWebError(Kind kind, int status, std::string method, std::optional<std::string> code,
                         std::string message)
    : Error(categoryOf(kind, status, method, code)), kind_(kind), status_(status),
      method_(std::move(method)), code_(std::move(code)), message_(std::move(message)) {}

DshWebError DshWebError::httpStatus(int status) { return DshWebError(Kind::httpStatus, status); }
DshWebError DshWebError::malformedResponse(std::string method) {
  return DshWebError(Kind::malformedResponse, 0, std::move(method));
}
DshWebError DshWebError::remote(std::optional<std::string> code, std::string message) {
  return DshWebError(Kind::remote, 0, {}, std::move(code), std::move(message));
}
DshWebError DshWebError::streamFailed(std::optional<std::string> code, std::string message) {
  return DshWebError(Kind::streamFailed, 0, {}, std::move(code), std::move(message));
}

std::string DshWebError::message() const {
  switch (kind_) {
  case Kind::unauthorized:
    return "DeepSeek Harness 网页端拒绝了 Kestro 的登录";
  case Kind::httpStatus:
    return "DeepSeek Harness 网页端返回 HTTP " + std::to_string(status_);
  case Kind::malformedResponse:
    return "看不懂 DeepSeek Harness 网页端的回应：" + method_;
  case Kind::remote:
  case Kind::streamFailed:
    return message_;
  case Kind::disconnected:
    return "和 DeepSeek Harness 网页端的连接断开了";
  case Kind::timeout:
    return "DeepSeek Harness 网页端没有及时回应";
  }
  return {};
}

std::string DshWebError::logCategory() const { return categoryOf(kind_, status_, method_, code_); }

// ---- JSON
// ----------------------------------------------------------------------------------------

std::string encodedString(const JSONValue &value) {
  try {
    return value.acpLineOrThrow();
  } catch (...) {
    return "null";
  }
}

JSONValue decodeJSON(std::string_view text) { return JSONValue::parse(text); }

JSONValue DshQuestionAnswer::json() const {
  JSONValue::Array labels(selected.begin(), selected.end());
  JSONValue::Object object{{"id", JSONValue(id)}, {"selected", JSONValue(std::move(labels))}};
  if (custom) {
    object.emplace("custom", JSONValue(*custom));
  }
  return JSONValue(std::move(object));
}

// ---- client
// --------------------------------------------------------------------------------------

DshWebClient::DshWebClient(DshWebEndpoint endpoint, DshBrowserSecret secret,
                           std::shared_ptr<DshHTTPTransport> http, std::shared_ptr<Clock> clock)
    : endpoint_(endpoint), secret_(std::move(secret)), http_(std::move(http)),
      clock_(Clock::required(std::move(clock), "DshWebClient")) {}

std::string DshWebClient::cookieHeader() const {
  return DshWebCookie::header(secret_, endpoint_.authority(), clock_->wallNow(),
                              static_cast<double>(DshWebCookie::defaultLifetime));
}

std::string DshWebClient::envelope(const std::string &method, const JSONValue &args) {
  JSONValue wrapped = args;
  if (method == "session/list") {
    wrapped = JSONValue(JSONValue::Object{{"_request", args}});
  } else if (method != "$events/result") {
    wrapped = JSONValue(JSONValue::Object{{"request", args}});
  }
  JSONValue::Object body{
      {"type", JSONValue("client-request")},
      {"rpcId", JSONValue(text::asciiUppercased(UUID::random().text()))},
      {"method", JSONValue(method)},
      {"payload", JSONValue(JSONValue::Object{{"args", wrapped}})},
  };
  return JSONValue(std::move(body)).acpLineOrThrow();
}

namespace {

Awaitable<JSONValue> callOn(DshWebClient client, std::string method, JSONValue args) {
  const std::string body = DshWebClient::envelope(method, args);
  DshHTTPHeaders headers{{"Cookie", client.cookieHeader()}, {"Content-Type", "application/json"}};
  auto http = client.http();
  auto response =
      co_await http->post(client.endpoint().methodURL(method), std::move(headers), body);
  if (response.status == 401 || response.status == 403) {
    throw DshWebError::unauthorized();
  }
  if (response.status < 200 || response.status > 299) {
    throw DshWebError::httpStatus(response.status);
  }
  JSONValue decoded;
  try {
    decoded = decodeJSON(response.data);
  } catch (...) {
    throw DshWebError::malformedResponse(method);
  }
  const JSONValue *result = decoded["result"];
  const JSONValue *ok = result == nullptr ? nullptr : (*result)["ok"];
  if (ok == nullptr || !ok->boolValue()) {
    throw DshWebError::malformedResponse(method);
  }
  if (*ok->boolValue()) {
    const JSONValue *value = (*result)["value"];
    co_return value == nullptr ? JSONValue() : *value;
  }
  const JSONValue *error = (*result)["error"];
  std::optional<std::string> code;
  std::string message = "DeepSeek Harness 报错";
  if (error != nullptr) {
    if (const JSONValue *found = (*error)["code"]; found && found->stringValue()) {
      code = *found->stringValue();
    }
    if (const JSONValue *found = (*error)["message"]; found && found->stringValue()) {
      message = *found->stringValue();
    }
  }
  throw DshWebError::remote(std::move(code), std::move(message));
}

JSONValue sessionAddress(const std::string &sessionId) {
  return JSONValue(
      JSONValue::Object{{"kind", JSONValue("session")}, {"sessionId", JSONValue(sessionId)}});
}

DshEventPage eventPage(const JSONValue &value) {
  const JSONValue *records = value["records"];
  if (records == nullptr || records->arrayValue() == nullptr) {
    throw DshWebError::malformedResponse("session/page");
  }
  DshEventPage page;
  for (const auto &element : *records->arrayValue()) {
    if (auto event = DshSessionEvent::fromJSON(element)) {
      page.events.push_back(std::move(*event));
    }
  }
  const JSONValue *more = value["hasMore"];
  page.hasMore = more != nullptr && more->boolValue().value_or(false);
  return page;
}

Awaitable<DshEventPage> pageOn(DshWebClient client, std::string sessionId, std::int64_t throughSeq,
                               std::optional<std::int64_t> beforeSeq, std::int64_t maxMessages) {
  JSONValue::Object args{{"address", sessionAddress(sessionId)},
                         {"throughSeq", JSONValue(throughSeq)},
                         {"maxMessages", JSONValue(maxMessages)}};
  if (beforeSeq) {
    args.emplace("beforeSeq", JSONValue(*beforeSeq));
  }
  auto value = co_await client.call("session/page", JSONValue(std::move(args)));
  co_return eventPage(value);
}

Awaitable<DshEventPage> latestPageOn(DshWebClient client, std::string sessionId,
                                     std::int64_t maxMessages) {
  std::optional<std::int64_t> cursor;
  try {
    auto first =
        co_await pageOn(client, sessionId, DshWebClient::latestSeq, std::nullopt, maxMessages);
    co_return first;
  } catch (const DshWebError &error) {
    if (error.kind() != DshWebError::Kind::remote || error.code() != "gateway/bad-request") {
      throw;
    }
    cursor = DshWebClient::cursor(error.remoteMessage());
    if (!cursor) {
      throw;
    }
  }
  if (*cursor < 0) {
    co_return DshEventPage{};
  }
  auto again = co_await pageOn(client, sessionId, *cursor, std::nullopt, maxMessages);
  co_return again;
}

Awaitable<std::vector<DshWebSessionSummary>> listOn(DshWebClient client) {
  auto noParams = JSONValue(JSONValue::Object{});
  auto value = co_await client.call("session/list", std::move(noParams));
  const JSONValue *items = value["items"];
  if (items == nullptr || items->arrayValue() == nullptr) {
    throw DshWebError::malformedResponse("session/list");
  }
  std::vector<DshWebSessionSummary> summaries;
  for (const auto &element : *items->arrayValue()) {
    if (auto summary = DshWebSessionSummary::fromJSON(element)) {
      summaries.push_back(std::move(*summary));
    }
  }
  co_return summaries;
}

Awaitable<bool> promptOn(DshWebClient client, std::string sessionId, std::string text,
                         std::string requestId) {
  JSONValue::Object part{{"type", JSONValue("text")}, {"text", JSONValue(text)}};
  JSONValue::Object args{{"requestId", JSONValue(requestId)},
                         {"sessionId", JSONValue(sessionId)},
                         {"mode", JSONValue("queue")},
                         {"content", JSONValue(JSONValue::Array{JSONValue(std::move(part))})}};
  auto value = co_await client.call("session/prompt", JSONValue(std::move(args)));
  const JSONValue *accepted = value["accepted"];
  co_return accepted == nullptr ? true : accepted->boolValue().value_or(true);
}

Awaitable<void> cancelOn(DshWebClient client, std::string sessionId) {
  JSONValue::Object args{{"sessionId", JSONValue(sessionId)}};
  co_await client.call("session/cancel", JSONValue(std::move(args)));
}

Awaitable<void> answerOn(DshWebClient client, std::string clientId, std::string eventId,
                         JSONValue value) {
  JSONValue::Object outcome{{"kind", JSONValue("result")}, {"value", std::move(value)}};
  JSONValue::Object args{{"clientId", JSONValue(clientId)},
                         {"eventId", JSONValue(eventId)},
                         {"outcome", JSONValue(std::move(outcome))}};
  co_await client.call("$events/result", JSONValue(std::move(args)));
}

Awaitable<void> adoptOn(DshWebClient client, std::string sessionId, std::string cwd) {
  JSONValue::Object workspaceArgs{{"path", JSONValue(cwd)}};
  auto workspace = co_await client.call("workspace/create", JSONValue(std::move(workspaceArgs)));
  const JSONValue *id = workspace.path("workspace", "workspaceId");
  if (id == nullptr || id->stringValue() == nullptr || id->stringValue()->empty()) {
    throw DshWebError::malformedResponse("workspace/create");
  }
  JSONValue::Object sessionArgs{{"sessionId", JSONValue(sessionId)},
                                {"workspaceId", JSONValue(*id->stringValue())}};
  auto created = co_await client.call("session/create", JSONValue(std::move(sessionArgs)));
  const JSONValue *session = created["sessionId"];
  if (session == nullptr || session->stringValue() == nullptr ||
      *session->stringValue() != sessionId) {
    throw DshWebError::malformedResponse("session/create");
  }
}

} // namespace

Awaitable<JSONValue> DshWebClient::call(std::string method, JSONValue args) const {
  return callOn(*this, std::move(method), std::move(args));
}

Awaitable<std::vector<DshWebSessionSummary>> DshWebClient::listSessions() const {
  return listOn(*this);
}

Awaitable<DshEventPage> DshWebClient::page(std::string sessionId, std::int64_t throughSeq,
                                           std::optional<std::int64_t> beforeSeq,
                                           std::int64_t maxMessages) const {
  return pageOn(*this, std::move(sessionId), throughSeq, beforeSeq, maxMessages);
}

Awaitable<DshEventPage> DshWebClient::latestPage(std::string sessionId,
                                                 std::int64_t maxMessages) const {
  return latestPageOn(*this, std::move(sessionId), maxMessages);
}

Awaitable<bool> DshWebClient::prompt(std::string sessionId, std::string text,
                                     std::string requestId) const {
  return promptOn(*this, std::move(sessionId), std::move(text), std::move(requestId));
}

Awaitable<void> DshWebClient::cancel(std::string sessionId) const {
  return cancelOn(*this, std::move(sessionId));
}

Awaitable<void> DshWebClient::answer(std::string clientId, std::string eventId,
                                     JSONValue value) const {
  return answerOn(*this, std::move(clientId), std::move(eventId), std::move(value));
}

Awaitable<void> DshWebClient::answerQuestions(std::string clientId, std::string eventId,
                                              std::vector<DshQuestionAnswer> answers) const {
  JSONValue::Array list;
  for (const auto &item : answers) {
    list.push_back(item.json());
  }
  JSONValue value(JSONValue::Object{{"answers", JSONValue(std::move(list))}});
  return answerOn(*this, std::move(clientId), std::move(eventId), std::move(value));
}

Awaitable<void>
DshWebClient::answerQuestions(std::string clientId, std::string eventId,
                              std::map<std::string, std::vector<std::string>> answers) const {
  // A std::map already orders the question ids ascending.
  std::vector<DshQuestionAnswer> list;
  for (auto &[id, labels] : answers) {
    list.push_back(DshQuestionAnswer{id, std::move(labels), std::nullopt});
  }
  return answerQuestions(std::move(clientId), std::move(eventId), std::move(list));
}

Awaitable<void> DshWebClient::answerApproval(std::string clientId, std::string eventId,
                                             bool allow) const {
  return answerOn(*this, std::move(clientId), std::move(eventId),
                  JSONValue(allow ? "allowed-once" : "rejected"));
}

Awaitable<void> DshWebClient::adoptSession(std::string sessionId, std::string cwd) const {
  return adoptOn(*this, std::move(sessionId), std::move(cwd));
}

std::optional<std::int64_t> DshWebClient::cursor(std::string_view message) {
  static constexpr std::string_view marker = "past cursor ";
  const auto found = message.find(marker);
  if (found == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = message.substr(found + marker.size());
  std::size_t length = 0;
  while (length < rest.size() &&
         (rest[length] == '-' || (rest[length] >= '0' && rest[length] <= '9'))) {
    ++length;
  }
  if (length == 0) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + length, value);
  if (failure != std::errc() || end != rest.data() + length) {
    return std::nullopt;
  }
  return value;
}

} // namespace kestro::dsh
