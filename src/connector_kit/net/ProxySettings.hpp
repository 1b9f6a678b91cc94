#pragma once

// The system's proxy on this platform: the environment variables `https_proxy`, `all_proxy` and
// `no_proxy` (each also in upper case; the lower-case spelling wins when both are set). Only TLS
// connections are ever proxied: plain ws and http go to loopback hosts alone, and loopback is
// never proxied. A proxy is reached over plain TCP and asked for an HTTP CONNECT tunnel; TLS
// then runs inside the tunnel.
//
// Pure: reading the settings from a given environment and choosing the route of one connection
// touch nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro {

// An HTTP proxy that tunnels with CONNECT.
struct ProxyServer {
  std::string host; // a name or an address, without brackets
  std::uint16_t port = 80;
  // Percent-decoded user information of the URL; a user makes a "Proxy-Authorization".
  std::optional<std::string> username;
  std::string password;

  // "Basic " and the base64 of user:password; absent without a user.
  std::optional<std::string> authorization() const;
  // host:port (IPv6 in brackets), never the credentials: for logs and error texts.
  std::string address() const;

  bool operator==(const ProxyServer &) const = default;
};

// A proxy setting that cannot be used (a scheme other than http, no host, a bad port). Every
// connection it would carry fails with it rather than going around the proxy. The text names the
// variable, never its value, which may hold a password.
class ProxySettingError : public Error {
public:
  explicit ProxySettingError(const std::string &what)
      : Error(what, "环境变量里的代理设置（https_proxy 或 all_proxy）不能用，请检查它的写法") {}
};

// A `no_proxy` entry.
struct ProxyExemption {
  // Lower case, without brackets or a leading "." or "*.". Empty with `everything`.
  std::string host;
  // Only connections to this port; none: any port.
  std::optional<std::uint16_t> port;
  // Matches `host` and every name below it (not for addresses).
  bool domain = true;
  // A network in CIDR form: `host` is its address, `prefixLength` its length.
  std::optional<int> prefixLength;
  bool everything = false; // the entry "*"

  bool operator==(const ProxyExemption &) const = default;
};

class ProxySettings {
public:
  // No proxy: every connection is direct.
  ProxySettings() = default;

  // From `https_proxy`, else `all_proxy`, and `no_proxy`. Empty values count as unset. A value
  // without a scheme is taken as http; a value without a port uses 80.
  static ProxySettings fromEnvironment(const Environment &environment);
  // The same for this process's environment, read once.
  static const ProxySettings &system();

  // The proxy for a TLS connection to host:port; none for a direct one (no proxy set, a
  // loopback host, or an exempt one). Throws `ProxySettingError` when the setting that applies
  // cannot be used.
  std::optional<ProxyServer> proxyFor(std::string_view host, std::uint16_t port) const;

  const std::optional<ProxyServer> &server() const { return server_; }
  const std::vector<ProxyExemption> &exemptions() const { return exemptions_; }

  // Parses one proxy value; `variable` names it in the error.
  static ProxyServer parseServer(std::string_view value, std::string_view variable);
  // Parses a `no_proxy` value: entries separated by commas or white space; unreadable entries
  // are skipped.
  static std::vector<ProxyExemption> parseExemptions(std::string_view value);

private:
  std::optional<ProxyServer> server_;
  // Set instead of `server_` when the value cannot be used.
  std::optional<std::string> problem_;
  std::vector<ProxyExemption> exemptions_;
};

} // namespace kestro
