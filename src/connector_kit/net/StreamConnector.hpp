#pragma once

// The one place where the host's outgoing WebSocket and HTTP clients open their TCP connection:
// straight to the host, or through the system's HTTP proxy with a CONNECT tunnel, inside which
// the caller then runs TLS as if connected directly.
//
// Internal to the network clients (BeastWebSocket.cpp, BeastHTTPClient.cpp): it includes
// Asio.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "connector_kit/net/ProxySettings.hpp"
#include "util/Error.hpp"

namespace kestro {

// The proxy answered the tunnel request with something other than success, or ended the
// connection without answering. The text names the proxy by host and port and the target;
// never the proxy's credentials.
class ProxyTunnelError : public Error {
public:
  // `proxyAddress` (host:port, never the credentials) is named in the user text.
  ProxyTunnelError(std::string description, std::optional<int> status,
                   const std::string &proxyAddress);
  // The proxy's HTTP status, when it answered.
  const std::optional<int> &status() const { return status_; }

private:
  std::optional<int> status_;
};

struct StreamRoute {
  std::string host; // a name or an address, without brackets
  std::uint16_t port = 0;
  // TLS follows. Only such connections may go through a proxy; any other must stay on this
  // computer, so its host has to resolve to loopback addresses.
  bool secure = false;
  // The proxy settings to follow; none: always direct.
  const ProxySettings *proxy = nullptr;
  std::string userAgent;
};

struct StreamSteps {
  // Called before each step that waits on the network: "resolve" and "connect" for a direct
  // connection; "proxy resolve", "proxy connect" and "proxy" (the tunnel request and its
  // answer) through a proxy. May throw to stop.
  std::function<void(const char *step)> begin;
  // A step failed with this error; must throw.
  std::function<void(const char *step, boost::system::error_code code)> fail;
};

// Opens `socket` toward the route: the returned proxy is the one tunnelled through, none for a
// direct connection. Throws what `steps.fail` throws, `ProxySettingError` for a proxy setting
// that cannot be used, `ProxyTunnelError` for a refused tunnel, and `InvalidStreamRoute` when a
// plain connection's host resolves to no loopback address.
boost::asio::awaitable<std::optional<ProxyServer>>
connectStream(boost::asio::ip::tcp::socket &socket, boost::asio::ip::tcp::resolver &resolver,
              const StreamRoute &route, const StreamSteps &steps);

class InvalidStreamRoute : public Error {
public:
  using Error::Error;
};

} // namespace kestro
