/*
 * Opens the TCP stream for a route, either straight to the host or through a proxy's CONNECT
 * tunnel. `connectStream` picks the way: only a secure route consults the proxy settings, and a
 * plain one is held to loopback addresses. Both ways share `connectStreamTo`; the proxied one then
 * runs `requestTunnel`, which on success leaves the socket at the first byte after the proxy's
 * answer head. The result names the proxy used, or none for a direct connection.
 */
#include "connector_kit/net/StreamConnector.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <vector>

namespace kestro {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first element of a tuple instead of as exceptions, so each can be reported
// under the name of its step.
constexpr auto streamAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t maxProxyAnswerHead = 16 * 1024;

// A colon marks an IPv6 host, which needs brackets: "::1" and 443 give "[::1]:443".
std::string tunnelAuthority(const std::string &host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Resolves and connects; `loopbackOnly` keeps addresses of this computer alone.
asio::awaitable<void> connectStreamTo(tcp::socket &socket, tcp::resolver &resolver,
                                      const std::string &host, std::uint16_t port, bool toProxy,
                                      bool loopbackOnly, const StreamSteps &steps) {
  const char *resolveStep = toProxy ? "proxy resolve" : "resolve";
  const char *connectStep = toProxy ? "proxy connect" : "connect";
  steps.begin(resolveStep);
  auto [resolveError, results] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, streamAsTuple);
  // The code below goes on as if the step had succeeded, so `steps.fail` is expected not to
  // return.
  if (resolveError) {
    steps.fail(resolveStep, resolveError);
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto &entry : results) {
    // The test looks at the resolved addresses, not at the name. When a name has both kinds, only
    // the loopback ones are tried.
    if (!loopbackOnly || entry.endpoint().address().is_loopback()) {
      endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) {
    throw InvalidStreamRoute("the host does not resolve to a loopback address");
  }
  steps.begin(connectStep);
  // Tries the endpoints in order until one connects; the error is that of the last attempt.
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, streamAsTuple);
  if (connectError) {
    steps.fail(connectStep, connectError);
  }
  socket.set_option(tcp::no_delay(true));
}

// Asks the proxy for a tunnel to the route's host and reads its answer, and not a byte more:
// what follows belongs to the TLS inside the tunnel.
asio::awaitable<void> requestTunnel(tcp::socket &socket, const ProxyServer &proxy,
                                    const StreamRoute &route, const StreamSteps &steps) {
  const std::string target = tunnelAuthority(route.host, route.port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!route.userAgent.empty()) {
    request += "User-Agent: " + route.userAgent + "\r\n";
  }
  // Credentials go out with the first request, without waiting to be asked, so a 407 is final and
  // there is no second attempt.
  if (auto authorization = proxy.authorization()) {
    request += "Proxy-Authorization: " + *authorization + "\r\n";
  }
  request += "\r\n";

  steps.begin("proxy");
  auto [writeError, written] =
      co_await asio::async_write(socket, asio::buffer(request), streamAsTuple);
  if (writeError) {
    steps.fail("proxy", writeError);
  }
  // The answer's head is read a byte at a time, so that nothing of the tunnel is taken with it.
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Tested before each read: a head of exactly 16,384 bytes that ends in the blank line is
    // accepted, a longer one is not.
    if (head.size() >= maxProxyAnswerHead) {
      throw ProxyTunnelError("the proxy " + proxy.address() + " sent an answer head over " +
                                 std::to_string(maxProxyAnswerHead) + " bytes",
                             std::nullopt, proxy.address());
    }
    auto [readError, count] =
        co_await socket.async_read_some(asio::buffer(&byte, 1), streamAsTuple);
    // A proxy that hangs up, by a close or a reset, has turned the tunnel down and gets its own
    // error; other read errors count as a failure of the step.
    if (readError == asio::error::eof || readError == asio::error::connection_reset) {
      throw ProxyTunnelError("the proxy " + proxy.address() +
                                 " closed the connection without granting the tunnel to " + target,
                             std::nullopt, proxy.address());
    }
    if (readError) {
      steps.fail("proxy", readError);
    }
    head.push_back(byte);
  }
  http::response_parser<http::empty_body> parser;
  // Every head the loop above takes, not only the 8 KiB Beast parses by default; the answer to
  // CONNECT has no body to wait for.
  parser.header_limit(maxProxyAnswerHead);
  parser.skip(true);
  boost::beast::error_code parseError;
  parser.put(asio::buffer(head), parseError);
  if (parseError || !parser.is_header_done()) {
    throw ProxyTunnelError("the proxy " + proxy.address() + " sent an answer that is not HTTP",
                           std::nullopt, proxy.address());
  }
  const int status = static_cast<int>(parser.get().result_int());
  // Any 2xx status grants the tunnel; 200 / 100 and 204 / 100 are both 2.
  if (status / 100 == 2) {
    co_return;
  }
  std::string description;
  // `authorization` gives a header exactly when `username` is set, so the user name tells refused
  // credentials from missing ones.
  if (status == 407) {
    description = "the proxy " + proxy.address() +
                  (proxy.username ? " did not accept its credentials" : " asks for credentials") +
                  " (HTTP 407)";
  } else {
    description = "the proxy " + proxy.address() + " refused the tunnel to " + target + " (HTTP " +
                  std::to_string(status) + ")";
  }
  throw ProxyTunnelError(description, status, proxy.address());
}

} // namespace

namespace {

std::string proxyTunnelUserText(const std::optional<int> &status, const std::string &address) {
  // An empty optional never equals 407, so a failure without a status falls through to the last
  // text.
  if (status == 407) {
    return "代理服务器 " + address + " 要求登录，或者没有接受所给的用户名和密码";
  }
  if (status) {
    return "代理服务器 " + address + " 拒绝了连接（HTTP " + std::to_string(*status) + "）";
  }
  return "代理服务器 " + address + " 没有接通连接";
}

} // namespace

ProxyTunnelError::ProxyTunnelError(std::string description, std::optional<int> status,
                                   const std::string &proxyAddress)
    : Error(description, proxyTunnelUserText(status, proxyAddress)), status_(status) {}

asio::awaitable<std::optional<ProxyServer>> connectStream(tcp::socket &socket,
                                                          tcp::resolver &resolver,
                                                          const StreamRoute &route,
                                                          const StreamSteps &steps) {
  std::optional<ProxyServer> proxy;
  // `proxyFor` may throw for an unusable setting, which happens before the socket is touched.
  if (route.secure && route.proxy) {
    proxy = route.proxy->proxyFor(route.host, route.port);
  }
  if (!proxy) {
    // A plain connection must stay on this machine whatever the name resolved to.
    co_await connectStreamTo(socket, resolver, route.host, route.port, false, !route.secure, steps);
    co_return std::nullopt;
  }
  // A proxy may be on any address, so the loopback filter is off. The route's own host is not
  // resolved here; its name goes to the proxy in the CONNECT request.
  co_await connectStreamTo(socket, resolver, proxy->host, proxy->port, true, false, steps);
  co_await requestTunnel(socket, *proxy, route, steps);
  co_return proxy;
}

} // namespace kestro
