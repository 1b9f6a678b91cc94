/*
 * Turns URL text into the parts a client needs to connect, or throws InvalidURLTarget at the first
 * rule it breaks. Later steps lean on earlier ones: the loopback rule needs the scheme decided,
 * and the port is converted once its text has passed the address check.
 */
#include "connector_kit/net/URLTarget.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {

URLTarget URLTarget::parse(std::string_view url, std::string_view plainScheme,
                           std::string_view secureScheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw InvalidURLTarget("not a URL");
  }
  URLTarget target;
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  if (scheme != plainScheme && scheme != secureScheme) {
    throw InvalidURLTarget("the scheme must be " + std::string(plainScheme) + " or " +
                           std::string(secureScheme));
  }
  target.secure = scheme == secureScheme;
  const auto hostType = parsed->host_type();
  target.host = parsed->host_address();
  if (target.host.empty() || hostType == boost::urls::host_type::none ||
      hostType == boost::urls::host_type::ipvfuture) {
    throw InvalidURLTarget("the URL has no host");
  }
  if (hostType == boost::urls::host_type::name &&
      !std::all_of(target.host.begin(), target.host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      })) {
    throw InvalidURLTarget(
        "the host name has characters outside letters, digits, '-', '.' and '_'");
  }
  if (!target.secure && !net::isLoopbackHost(target.host)) {
    throw InvalidURLTarget("plain " + std::string(plainScheme) +
                           " is only allowed to loopback hosts; use " + std::string(secureScheme));
  }
  const std::optional<std::string_view> portText =
      parsed->has_port() ? std::optional<std::string_view>(parsed->port()) : std::nullopt;
  if (auto problem = net::addressProblem(portText, parsed->encoded_path())) {
    throw InvalidURLTarget(*problem);
  }
  const std::uint16_t defaultPort = target.secure ? 443 : 80;
  // The port text has passed addressProblem above, hence the unchecked dereference. An empty port
  // text counts as an absent one.
  target.port = portText && !portText->empty() ? *net::portNumber(*portText) : defaultPort;
  // The host holds an IPv6 address without brackets, so they are put back here: "::1" on plain
  // port 8080 gives "[::1]:8080".
  target.hostHeader =
      hostType == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  if (target.port != defaultPort) {
    target.hostHeader += ":" + std::to_string(target.port);
  }
  target.path = parsed->encoded_path();
  // An empty path with the query a=1 gives "/?a=1". A fragment is not carried over.
  if (target.path.empty()) {
    target.path = "/";
  }
  if (parsed->has_query()) {
    target.path += "?";
    target.path += parsed->encoded_query();
  }
  return target;
}

} // namespace kestro
