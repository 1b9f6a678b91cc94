#pragma once

// An HTTP proxy on 127.0.0.1 that answers CONNECT, for tests of the clients' proxy road. It
// resolves the names it is given itself (a name such as "relay.kestro.test" leads to a loopback
// port), and it can stand in front of a plain loopback server as that name's TLS end: the client
// then runs TLS with the given certificate inside the tunnel and the proxy passes the clear
// bytes to the server. It can also refuse tunnels, ask for credentials or hang up without an
// answer. Everything runs on a thread of its own; destroying the proxy ends every tunnel.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestCertificate.hpp"

namespace kestro::testing {

class ConnectProxy {
public:
  // Where a tunnel to a name leads.
  struct Route {
    std::uint16_t port = 0; // on 127.0.0.1
    // When set, the proxy ends the client's TLS with this certificate and passes the clear
    // bytes on; otherwise the tunnel carries the bytes as they are.
    std::optional<TestCertificate> tls;
  };

  struct Options {
    // By host name (the port of the CONNECT target plays no part); a tunnel to an unknown name
    // is refused with 502.
    std::map<std::string, Route> routes;
    // When set, a CONNECT without exactly this "Proxy-Authorization" gets 407.
    std::optional<std::string> requiredAuthorization;
    // Answer every CONNECT with this status (not 2xx) and close.
    std::optional<int> refuseWith;
    // Read the request and close the connection without answering.
    bool hangUp = false;
  };

  // One CONNECT request as read.
  struct Request {
    std::string target; // host:port
    std::optional<std::string> authorization;
  };

  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy &) = delete;
  ConnectProxy &operator=(const ConnectProxy &) = delete;

  std::uint16_t port() const;
  // "http://[userinfo@]127.0.0.1:<port>"
  std::string url(const std::string &userinfo = {}) const;
  // Tunnels granted so far (200 answers).
  int tunnels() const;
  std::vector<Request> requests() const;

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kestro::testing
