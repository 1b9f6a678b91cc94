#pragma once

// The host's HTTP client for the relay and the updater: one request per connection, nothing
// cached or kept between requests, the whole answer read into memory up to a size cap, and a
// time-out on the injected clock for the whole exchange.
//
// https is verified (system roots plus any extra trusted certificates, SNI, host name) and goes
// through the system's proxy, when one applies, in a CONNECT tunnel; plain http is taken only
// for loopback hosts, and only to loopback addresses, never through a proxy. Redirects are not
// followed: a 3xx answer is returned as it is. Beast stays in the source file.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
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
  // Sent in this order after the session's own; a later name replaces an earlier one (any
  // letter case).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with the "Content-Type" header of `headers`, if any.
  std::optional<std::string> body;
  Duration timeout = std::chrono::seconds(60);
  // Largest answer body taken; a longer one fails with `responseTooLarge`.
  std::size_t maxResponseBytes = 1024 * 1024;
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
class URLSessionError : public Error {
public:
  enum class Kind { invalidRequest, timedOut, responseTooLarge, network };

  URLSessionError(Kind kind, std::string description);
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

class UncachedURLSession {
public:
  struct Configuration {
    // Deadlines of the requests; the real clock when absent.
    std::shared_ptr<Clock> clock;
    // PEM certificates trusted besides the system's roots (self-hosted relays, tests).
    std::string extraTrustedCertificates;
    // Sent as "User-Agent"; empty sends "kestro/<version>".
    std::string userAgent;
    // https follows the system's proxy: `proxy` when set, else this process's environment.
    bool usesProxy = true;
    std::optional<ProxySettings> proxy;
  };

  UncachedURLSession();
  explicit UncachedURLSession(Configuration configuration);

  // The process's one session on the real clock, made on first use.
  static std::shared_ptr<UncachedURLSession> shared();

  // Sends the request and returns the whole answer, whatever its status. Fails with
  // URLSessionError, or with operation_aborted when the caller is cancelled (the exchange ends
  // at once either way).
  boost::asio::awaitable<HTTPResponse> send(HTTPRequest request);

  const Configuration &configuration() const { return configuration_; }

private:
  Configuration configuration_;
};

} // namespace kestro
