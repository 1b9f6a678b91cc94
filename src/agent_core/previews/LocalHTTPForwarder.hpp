#pragma once

// The tunnel handler of a port preview: every HTTP exchange the phone opens on one tunnel
// connection becomes a request to the web server on a loopback port of this computer, and the
// answer streams back as frames. Request bodies (≤ 16 MiB) are collected first; response
// bodies pass through in data frames of at most 256 KiB, the next piece read from the local
// server only once the last one has gone out. Headers are rewritten both ways (see the rules
// below); redirects are passed on, not followed. WebSocket streams are bridged to the local
// server (LocalWebSocketBridge.hpp) after the same checks and header rules as a request.
//
// The relay is outside the sealing, so what it sends is checked like any outside input: one
// connection runs at most 64 exchanges and streams against the local server at once, the
// requests beyond them (a page that asks for many files at once) wait their turn, at most 256
// with those whose bodies are still arriving, within 64 MiB of collected bodies; and a request is
// framed here (our own Content-Length, never chunked) and refused when its method, target or
// headers could change how the local server splits requests on a kept-alive connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskScope.hpp"

namespace kestro {

class LocalWebSocketBridge;

class LocalHTTPForwarder : public PreviewTunnelHandler,
                           public std::enable_shared_from_this<LocalHTTPForwarder> {
public:
  static constexpr std::size_t maxRequestBodyBytes = 16'777'216;
  // Exchanges and streams running against the local server on one connection; requests not
  // running yet (bodies still arriving, or waiting for a place); the bytes of their bodies.
  static constexpr std::size_t maxOpenExchanges = 64;
  static constexpr std::size_t maxWaitingRequests = 256;
  static constexpr std::size_t maxRefusalsSending = 64;
  static constexpr std::size_t maxPendingBodyBytes = 64 * 1024 * 1024;
  static constexpr std::string_view tooManyExchanges = "同时转发的请求太多";
  static constexpr std::string_view bodyTooLarge = "请求体超过 16 MiB";
  static constexpr std::string_view badPath = "无法解析请求路径";
  static constexpr std::string_view badHeaders = "请求头不合法";

  struct Settings {
    // Longest wait for the local server without progress, and longest life of an exchange.
    Duration idleTimeout = std::chrono::seconds(60);
    Duration lifetime = std::chrono::hours(24);
    // Idle connections kept for reuse.
    std::size_t maxPooledConnections = 16;
    // Required.
    std::shared_ptr<Clock> clock;
  };

  static std::shared_ptr<LocalHTTPForwarder>
  create(Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink, Settings settings);
  ~LocalHTTPForwarder() override;

  boost::asio::awaitable<void> receive(PreviewTunnelFrame frame) override;
  boost::asio::awaitable<void> shutdown() override;

  // Requests whose body is still arriving, and requests running against the local server.
  std::size_t pendingCount() const { return pending_.size(); }
  // Requests ready to go that wait for a running one to end.
  std::size_t waitingCount() const { return waiting_.size(); }
  std::size_t runningCount() const { return exchanges_.size(); }
  // WebSocket streams open toward the local server.
  std::size_t streamCount() const { return streams_.size(); }
  // Connections to the local server made so far (for tests of reuse).
  std::size_t connectionsOpened() const;

  // ---- the header rules, without state ----

  static const std::set<std::string> &hopByHopHeaders();

  // The request as it goes to the local server; the body only for methods that carry one.
  struct LocalRequest {
    std::string method;
    // Origin-form: the path and query, without a fragment.
    std::string target;
    std::vector<PreviewHeader> headers;
    std::optional<std::vector<std::uint8_t>> body;
  };

  static bool expectsNoBody(std::string_view method, const std::vector<PreviewHeader> &headers);
  // None when the path gives no loopback URL.
  static std::optional<LocalRequest> makeURLRequest(const std::string &method,
                                                    const std::string &path,
                                                    const std::vector<PreviewHeader> &headers,
                                                    std::vector<std::uint8_t> body, int port);
  // Why the request must not go out ("无法解析请求路径" or "请求头不合法"), or none. `received`
  // are the phone's headers, `request` the one built from them.
  static std::optional<std::string> requestProblem(const std::vector<PreviewHeader> &received,
                                                   const LocalRequest &request);
  static std::set<std::string> connectionListed(const std::vector<PreviewHeader> &headers);
  // From the local server's fields in their order: sorted by lower-cased name (stable), then
  // `responseHeaders`.
  static std::vector<PreviewHeader>
  responseHeadersFromFields(const std::vector<PreviewHeader> &fields, int port);
  static std::vector<PreviewHeader> responseHeaders(const std::vector<PreviewHeader> &pairs,
                                                    int port);
  static std::vector<std::string> splitSetCookie(std::string_view value);
  static bool startsCookie(std::string_view characters, std::size_t at);
  static std::string rewriteLocation(std::string_view value, int port);

  enum class Failure { timedOut, cannotConnect, connectionLost, noResponse, notHTTP, other };
  static std::string failureMessage(Failure failure, int port);

  static bool isToken(std::string_view text);

private:
  struct Pending {
    std::int64_t id;
    std::string method;
    std::string path;
    std::vector<PreviewHeader> headers;
    std::vector<std::uint8_t> body;
  };
  struct Waiting {
    std::int64_t id;
    LocalRequest request;
  };
  struct Exchange;
  struct Pool;
  struct ExchangeRun;

  LocalHTTPForwarder(Executor executor, int port, std::shared_ptr<PreviewFrameSink> sink,
                     Settings settings);

  void start(Pending request);
  void launch(std::int64_t id, LocalRequest request);
  // Starts waiting requests while places are free.
  void startWaiting();
  // Drops the waiting request of this id, if any.
  void dropWaiting(std::int64_t id);
  bool hasRunningPlace() const;
  void openStream(PreviewTunnelFrame frame);
  void sendLater(PreviewTunnelFrame frame);
  void exchangeFinished(std::int64_t id, const std::shared_ptr<Exchange> &exchange);
  static Awaitable<void> run(std::weak_ptr<LocalHTTPForwarder> forwarder,
                             std::shared_ptr<Exchange> exchange,
                             std::shared_ptr<PreviewFrameSink> sink, std::shared_ptr<Pool> pool,
                             std::shared_ptr<Clock> clock, Settings settings, LocalRequest request);

  Executor executor_;
  int port_;
  std::shared_ptr<PreviewFrameSink> sink_;
  Settings settings_;
  std::shared_ptr<Pool> pool_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t pendingBytes_ = 0;
  std::map<std::int64_t, std::shared_ptr<Exchange>> exchanges_;
  // In arrival order; their bodies count in `pendingBytes_`.
  std::deque<Waiting> waiting_;
  std::map<std::int64_t, std::shared_ptr<LocalWebSocketBridge>> streams_;
  bool isShutDown_ = false;
  // The refusals sent apart from the frame that caused them; shutdown cancels them. At most
  // `maxRefusalsSending` are under way; one past that is not sent.
  TaskScope tasks_;
  std::shared_ptr<std::size_t> refusalsSending_ = std::make_shared<std::size_t>(0);
};

} // namespace kestro
