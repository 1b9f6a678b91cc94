#pragma once

// The HTTP side of the harness's local web service: its addresses, the transport the RPCs go
// through, the envelope and answer rules of one RPC, the typed RPCs the connector uses, and the
// error shared with the multiplex stream. Every call carries a fresh signed cookie.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"
#include "connectors/dsh/DshWebAuth.hpp"
#include "connectors/dsh/DshWebRecords.hpp"

namespace kestro {
class BeastHTTPClient;
}

namespace kestro::dsh {

struct DshWebEndpoint {
  std::int64_t port = 0;

  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
  std::string baseURL() const { return "http://" + authority(); }
  std::string muxURL() const { return "ws://" + authority() + "/api/remote.mux"; }
  // The method is appended as it is, slashes included.
  std::string methodURL(std::string_view method) const {
    return "http://" + authority() + "/api/" + std::string(method);
  }

  bool operator==(const DshWebEndpoint &other) const { return port == other.port; }
};

struct DshHTTPResponse {
  int status = 0;
  std::string data;
};

using DshHTTPHeaders = std::map<std::string, std::string>;

class DshHTTPTransport {
public:
  virtual ~DshHTTPTransport() = default;
  // POSTs the body; transport failures pass through unchanged.
  virtual Awaitable<DshHTTPResponse> post(std::string url, DshHTTPHeaders headers,
                                          std::string body) = 0;
};

// The transport the host uses: plain HTTP to 127.0.0.1 only, no proxy, no cookie store, no cache,
// each exchange bounded by 15 s on the given clock.
class LoopbackDshHTTPTransport final : public DshHTTPTransport {
public:
  static constexpr std::chrono::seconds timeout{15};

  explicit LoopbackDshHTTPTransport(std::shared_ptr<Clock> clock);

  // A URL other than "http://127.0.0.1:<port>/…" fails as an invalid request; the time-out fails
  // as HTTPClientError timedOut.
  Awaitable<DshHTTPResponse> post(std::string url, DshHTTPHeaders headers,
                                  std::string body) override;

private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<BeastHTTPClient> client_;
};

// The error of the web client and the multiplex stream. `what()` is the English log category,
// which never holds the harness's own text; `userMessage()` is the phone's text.
class DshWebError : public Error {
public:
  enum class Kind {
    unauthorized,
    httpStatus,
    malformedResponse,
    remote,
    streamFailed,
    disconnected,
    timeout
  };

  static DshWebError unauthorized() { return DshWebError(Kind::unauthorized); }
  static DshWebError httpStatus(int status);
  static DshWebError malformedResponse(std::string method);
  static DshWebError remote(std::optional<std::string> code, std::string message);
  static DshWebError streamFailed(std::optional<std::string> code, std::string message);
  static DshWebError disconnected() { return DshWebError(Kind::disconnected); }
  static DshWebError timeout() { return DshWebError(Kind::timeout); }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string &method() const { return method_; }
  const std::optional<std::string> &code() const { return code_; }
  // The harness's text of `remote` and `streamFailed`.
  const std::string &remoteMessage() const { return message_; }

  std::string message() const;
  std::string logCategory() const;
  bool containsPrivateDetail() const {
    return kind_ == Kind::remote || kind_ == Kind::streamFailed;
  }
  std::string userMessage() const override { return message(); }
  // What a phone command reports.
  ConnectorError connectorError() const {
    return ConnectorError(message(), containsPrivateDetail(), std::nullopt);
  }

  bool operator==(const DshWebError &other) const {
    return kind_ == other.kind_ && status_ == other.status_ && method_ == other.method_ &&
           code_ == other.code_ && message_ == other.message_;
  }

private:
  explicit DshWebError(Kind kind, int status = 0, std::string method = {},
                       std::optional<std::string> code = std::nullopt, std::string message = {});

  Kind kind_;
  int status_ = 0;
  std::string method_;
  std::optional<std::string> code_;
  std::string message_;
};

// Compact JSON text of a value; "null" when it cannot be encoded.
std::string encodedString(const JSONValue &value);
// One JSON value from text; throws on invalid JSON.
JSONValue decodeJSON(std::string_view text);

struct DshQuestionAnswer {
  std::string id;
  std::vector<std::string> selected{};
  std::optional<std::string> custom{};

  JSONValue json() const;
  bool isEmpty() const { return selected.empty() && (!custom || custom->empty()); }
  bool operator==(const DshQuestionAnswer &) const = default;
};

struct DshEventPage {
  std::vector<DshSessionEvent> events;
  bool hasMore = false;
};

// A plain value; each call copies what it needs, so a call may outlive the client it came from.
class DshWebClient {
public:
  static constexpr std::int64_t latestSeq = 9007199254740991; // 2^53 - 1

  // The cookie's time stamps are `clock`'s wall time.
  DshWebClient(DshWebEndpoint endpoint, DshBrowserSecret secret,
               std::shared_ptr<DshHTTPTransport> http, std::shared_ptr<Clock> clock);

  const DshWebEndpoint &endpoint() const { return endpoint_; }
  const std::shared_ptr<DshHTTPTransport> &http() const { return http_; }
  std::string cookieHeader() const;

  // One RPC: its value, or DshWebError (unauthorized, httpStatus, malformedResponse, remote);
  // transport failures pass through unchanged.
  Awaitable<JSONValue> call(std::string method, JSONValue args) const;

  Awaitable<std::vector<DshWebSessionSummary>> listSessions() const;
  Awaitable<DshEventPage> page(std::string sessionId, std::int64_t throughSeq,
                               std::optional<std::int64_t> beforeSeq,
                               std::int64_t maxMessages) const;
  // The newest page; a "past cursor N" refusal asks again through N.
  Awaitable<DshEventPage> latestPage(std::string sessionId, std::int64_t maxMessages) const;
  Awaitable<bool> prompt(std::string sessionId, std::string text, std::string requestId) const;
  Awaitable<void> cancel(std::string sessionId) const;
  Awaitable<void> answer(std::string clientId, std::string eventId, JSONValue value) const;
  Awaitable<void> answerQuestions(std::string clientId, std::string eventId,
                                  std::vector<DshQuestionAnswer> answers) const;
  Awaitable<void> answerQuestions(std::string clientId, std::string eventId,
                                  std::map<std::string, std::vector<std::string>> answers) const;
  Awaitable<void> answerApproval(std::string clientId, std::string eventId, bool allow) const;
  // Makes the web service hold the session in a workspace of its folder.
  Awaitable<void> adoptSession(std::string sessionId, std::string cwd) const;

  // The number after "past cursor " in a refusal's message.
  static std::optional<std::int64_t> cursor(std::string_view pastCursorMessage);
  // The request body of one call (a fresh rpcId each time).
  static std::string envelope(const std::string &method, const JSONValue &args);

private:
  DshWebEndpoint endpoint_;
  DshBrowserSecret secret_;
  std::shared_ptr<DshHTTPTransport> http_;
  std::shared_ptr<Clock> clock_;
};

} // namespace kestro::dsh
