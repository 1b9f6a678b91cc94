#pragma once

// A plain-HTTP client for relays on this computer: one request per connection, the whole
// answer read into memory. The simulators never leave the machine, so only http URLs whose
// host is a loopback host are taken.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/Error.hpp"

namespace kestro::sim {

struct HttpResponse {
  int status = 0;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lowerCaseName) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  // Sent with "Content-Type" set to `contentType`.
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::chrono::milliseconds timeout{60000};
};

// A URL this client does not take, or a failure on the way (connect, write, read, time-out).
class HttpClientError : public Error {
public:
  using Error::Error;
};

boost::asio::awaitable<HttpResponse> httpExchange(HttpCall call);

// True for an http URL (any letter case) whose host is a loopback host.
bool isLoopbackHTTP(std::string_view url);

// `base` with each segment appended as one percent-encoded path segment, then the query items.
// Throws HttpClientError when `base` is not a URL.
std::string appendingPath(std::string_view base, const std::vector<std::string> &segments,
                          const std::map<std::string, std::string> &query = {});

// The URL with scheme "ws" for "http" and "wss" for any other.
std::string webSocketURL(std::string_view url);

} // namespace kestro::sim
