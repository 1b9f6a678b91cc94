#pragma once

// How previews reach web servers on this computer: the settings of the forwarder's HTTP client
// and the loopback URL of a request path.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

struct PreviewLoopback {
  // The forwarder's client: no proxy, no cookies, cache or credentials of its own.
  struct Configuration {
    // Longest wait for more data from the local server.
    std::chrono::seconds requestTimeout{120};
    // Longest life of one exchange.
    std::chrono::seconds resourceTimeout{86'400};
    // Connections kept open to the local server between requests.
    std::size_t maxConnectionsPerHost = 16;
  };

  static Configuration sessionConfiguration() { return {}; }

  // "<scheme>://localhost:<port><path>", or none when the path does not start with "/", does
  // not parse, or would move the request to another host or port.
  static std::optional<std::string> url(std::string_view scheme, int port, std::string_view path);
};

} // namespace kestro
