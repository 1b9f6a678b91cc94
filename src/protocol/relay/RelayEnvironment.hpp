#pragma once

// The relay a host talks to: the built-in production or test relay, or a custom one. The
// settings keep the relay as URL text; this classification is derived from it on demand.

#include <optional>
#include <string>
#include <string_view>

#include "util/BuildConfig.hpp"
#include "util/NetRules.hpp"

namespace kestro {

namespace RelayEndpoint {
// Base URLs of the built-in relays: https, scheme and host only.
inline constexpr std::string_view defaultURLString = build::relayProductionURL;
inline constexpr std::string_view testURLString = build::relayTestURL;

// The only hosts a relay may be reached on without TLS: the program-wide loopback rule.
using net::isLoopbackHost;
} // namespace RelayEndpoint

class RelayEnvironment {
public:
  enum class Kind { production, test, custom };

  static RelayEnvironment production() { return RelayEnvironment(Kind::production, {}); }
  static RelayEnvironment test() { return RelayEnvironment(Kind::test, {}); }
  static RelayEnvironment custom(std::string url) {
    return RelayEnvironment(Kind::custom, std::move(url));
  }

  // Classifies a URL: on the production or test host with the scheme's default port it is that
  // relay (scheme, path, query and user play no part); anything else, text that does not parse
  // included, is custom.
  static RelayEnvironment fromURL(std::string_view url);

  // Parses relay URL text (trimmed of white space and line breaks): nothing unless it is an
  // http or https URL with a host, a port of 1 to 65535 if it names one, and a path that starts
  // with "/" if it has one. Plain http is accepted only where it cannot leave the machine or
  // names a built-in relay, whose URL is https: a custom http URL must be on a loopback host.
  static std::optional<RelayEnvironment> fromURLString(std::string_view text);
  // Why `fromURLString` refuses the text, for the person who typed it: "这不是一个有效的
  // http(s) 地址", with what is wrong about its port when that is it ("：端口 99727 不在 1 到
  // 65535 之间", "：端口 8443 后面跟着 abc，端口只能是数字，路径要以 / 开头"), or the plain-http
  // rule. Nothing
  // when it is accepted.
  static std::optional<std::string> refusal(std::string_view text);

  Kind kind() const { return kind_; }
  // The base URL: the built-in one for production and test, the carried one for custom.
  std::string url() const;
  bool isProduction() const { return kind_ == Kind::production; }

  bool operator==(const RelayEnvironment &) const = default;

private:
  RelayEnvironment(Kind kind, std::string url) : kind_(kind), customURL_(std::move(url)) {}

  Kind kind_;
  std::string customURL_;
};

} // namespace kestro
