#pragma once

// The host's one HTTP client, over Boost.Beast with TLS through OpenSSL, for the relay, the
// updater and the servers of this computer (agent bridges, the tools server): one request per
// connection, nothing cached or kept between requests, the whole answer read into memory up to a
// size cap, and a time-out on the injected clock for the whole exchange (and, for downloads, one
// for a stall: no byte for a while).
//
// https is verified (system roots plus any extra trusted certificates, SNI, host name) and goes
// through the system's proxy, when one applies, in a CONNECT tunnel; plain http is taken only
// for loopback hosts, and only to loopback addresses, never through a proxy. Redirects are not
// followed: a 3xx answer is returned as it is. Beast stays in the source file.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/net/ProxySettings.hpp"
#include "util/Error.hpp"

namespace kestro {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the client's own; a later name replaces an earlier one (any
  // letter case).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with the "Content-Type" header of `headers`, if any.
  std::optional<std::string> body;
  Duration timeout = std::chrono::seconds(60);
  // When set, the exchange also fails once nothing has arrived for this long. For downloads that
  // a slow link may take far longer than any fixed limit to bring: they get a `timeout` of hours
  // and fail early only when the server stops sending.
  std::optional<Duration> idleTimeout;
  // Largest answer body taken; a longer one fails with `responseTooLarge`.
  std::size_t maxResponseBytes = 1024 * 1024;

  // A POST to a server of this computer, http://127.0.0.1:<port><path>: answers of up to
  // 64 MiB, 30 seconds for the whole exchange.
  static HTTPRequest loopbackPost(std::int64_t port, std::string_view path, std::string body);
};

struct HTTPResponse {
  int status = 0;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lowerCaseName) const;
};

// A request that failed before an answer was whole: refused before any network activity
// (`invalidRequest`), not answered in time, answered with a body over the cap, or broken on the
// way (resolve, connect, TLS, write, read). The description names the host and the step, never a
// header or the body.
class HTTPClientError : public Error {
public:
  enum class Kind { invalidRequest, timedOut, responseTooLarge, network };

  HTTPClientError(Kind kind, std::string description, std::string userText = {});
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

class BeastHTTPClient {
public:
  struct Configuration {
    // Required: the deadlines of the requests run on it.
    std::shared_ptr<Clock> clock;
    // PEM certificates trusted besides the system's roots (self-hosted relays, tests).
    std::string extraTrustedCertificates;
    // Sent as "User-Agent"; empty sends "kestro/<version>".
    std::string userAgent;
    // https follows the system's proxy: `proxy` when set, else this process's environment.
    bool usesProxy = true;
    std::optional<ProxySettings> proxy;
  };

  // The default configuration on `clock`.
  explicit BeastHTTPClient(std::shared_ptr<Clock> clock);
  explicit BeastHTTPClient(Configuration configuration);

  // Sends the request and returns the whole answer, whatever its status. Fails with
  // HTTPClientError, or with operation_aborted when the caller is cancelled (the exchange ends
  // at once either way).
  boost::asio::awaitable<HTTPResponse> send(HTTPRequest request);

  const Configuration &configuration() const { return configuration_; }

private:
  Configuration configuration_;
};

} // namespace kestro
