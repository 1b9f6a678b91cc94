/*
 * Turns the proxy environment variables into settings and decides for each connection whether it
 * goes through the proxy. `fromEnvironment` feeds the values to `parseServer` and
 * `parseExemptions`; a proxy value that fails to parse is kept as an error text instead of being
 * thrown. `proxyFor` then normalizes the host, lets loopback and exempt hosts go direct, and only
 * after that throws the kept text or returns the server. Host names are lower-cased on both sides
 * of an exemption match, so the comparisons are plain equality and suffix tests.
 */
#include "connector_kit/net/ProxySettings.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/Base64.hpp"
#include "util/Base64URL.hpp"
#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The order of `names` is the precedence. A variable that is set but blank is passed over, so a
// blank `https_proxy` falls through to the next name. `chosen` is written only on a hit.
std::optional<std::string> proxyFirstSet(const Environment &environment,
                                         std::initializer_list<const char *> names,
                                         std::string *chosen = nullptr) {
  for (const char *name : names) {
    auto found = environment.find(name);
    if (found == environment.end()) {
      continue;
    }
    std::string value(text::trimmedBlanksAndTabs(found->second));
    if (!value.empty()) {
      if (chosen) {
        *chosen = name;
      }
      return value;
    }
  }
  return std::nullopt;
}

// 1 to 65535 in decimal, nothing else.
std::optional<std::uint16_t> proxyPortNumber(std::string_view digits) {
  // The cap of five digits comes before the conversion, so `stoul` cannot overflow: the largest
  // text that reaches it is "99999", which the range check refuses. Leading zeros pass, so "00080"
  // is 80.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(std::string(digits));
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> proxyAddressOf(std::string_view host) {
  // With an error code the call does not throw for an ordinary host name; a failed parse simply
  // means "not an address".
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return std::nullopt;
  }
  return address;
}

// The host as compared: lower case, without brackets or a trailing dot.
std::string proxyComparableHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Exemption names lose one trailing dot too, so "example.com." and "example.com" match whichever
  // side has the dot.
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  return text::asciiLowercased(host);
}

bool proxyNeverUsedFor(const std::string &host) {
  constexpr std::string_view localhostDomain = ".localhost";
  if (net::isLoopbackHost(host) ||
      (host.size() > localhostDomain.size() && host.ends_with(localhostDomain))) {
    return true;
  }
  auto address = proxyAddressOf(host);
  return address && address->is_loopback();
}

// Compares the first `prefixLength` bits. The length must not exceed the address width, which
// `parseProxyExemption` checks; length 0 matches every address of the same family, and different
// families never match.
bool proxySameNetwork(const boost::asio::ip::address &a, const boost::asio::ip::address &b,
                      int prefixLength) {
  auto compare = [prefixLength](const auto &x, const auto &y) {
    for (int bit = 0; bit < prefixLength; ++bit) {
      const int shift = 7 - bit % 8;
      if (((x[bit / 8] >> shift) & 1) != ((y[bit / 8] >> shift) & 1)) {
        return false;
      }
    }
    return true;
  };
  if (a.is_v4() && b.is_v4()) {
    return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  }
  if (a.is_v6() && b.is_v6()) {
    return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
  }
  return false;
}

bool proxyExempts(const ProxyExemption &rule, const std::string &host, std::uint16_t port) {
  if (rule.everything) {
    return true;
  }
  if (rule.port && *rule.port != port) {
    return false;
  }
  if (rule.prefixLength) {
    auto network = proxyAddressOf(rule.host);
    auto address = proxyAddressOf(host);
    return network && address && proxySameNetwork(*network, *address, *rule.prefixLength);
  }
  // Two addresses are compared by value, so the rule "2001:db8::1" also matches the spelling
  // "2001:db8:0:0:0:0:0:1". If either side is no address, the texts decide.
  if (!rule.domain) {
    auto ruleAddress = proxyAddressOf(rule.host);
    auto address = proxyAddressOf(host);
    return ruleAddress && address ? *ruleAddress == *address : rule.host == host;
  }
  // The dot in front of the suffix keeps the match to whole labels. For the rule "example.com",
  // "api.example.com" has '.' at index 15 - 11 - 1 = 3 and matches; "badexample.com" has 'd' at
  // index 2 and does not. The size test comes first so that the index cannot wrap.
  return host == rule.host || (host.size() > rule.host.size() && host.ends_with(rule.host) &&
                               host[host.size() - rule.host.size() - 1] == '.');
}

// Cuts the entry into host, port and length, then lets these choose the form: a length makes a
// network, an address matches exactly, anything else is a name that covers its subdomains.
// `domain` starts out true, so the other forms must clear it.
std::optional<ProxyExemption> parseProxyExemption(std::string entry) {
  entry = text::asciiLowercased(entry);
  ProxyExemption rule;
  if (entry == "*") {
    rule.everything = true;
    rule.domain = false;
    return rule;
  }
  // `rest`, `portText` and `lengthText` are views into `entry`, which must not change from here
  // on.
  std::string_view rest = entry;
  std::string hostText;
  std::optional<std::string_view> portText;
  std::optional<std::string_view> lengthText;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    hostText = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) {
      portText = rest.substr(1);
    } else if (rest.starts_with('/')) {
      lengthText = rest.substr(1);
    } else if (!rest.empty()) {
      return std::nullopt;
    }
  } else {
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      lengthText = rest.substr(slash + 1);
      rest = rest.substr(0, slash);
    }
    // Exactly one colon introduces a port; more of them mean a bare IPv6 address, kept whole.
    // "example.com:8443" gives port 8443, "fe80::1" gives none, and an IPv6 address with a port
    // needs brackets.
    if (std::count(rest.begin(), rest.end(), ':') == 1) {
      const auto colon = rest.find(':');
      portText = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    hostText = std::string(rest); // a name, an IPv4 address or a bare IPv6 address
  }
  if (portText) {
    rule.port = proxyPortNumber(*portText);
    // A bad port discards the whole entry; otherwise "example.com:0" would exempt the host on
    // every port.
    if (!rule.port) {
      return std::nullopt;
    }
  }
  if (lengthText) {
    auto parsed = proxyAddressOf(hostText);
    // Three digits at most keep `stoi` in range; the width check below then refuses values such as
    // 999.
    const bool digits = !lengthText->empty() && lengthText->size() <= 3 &&
                        std::all_of(lengthText->begin(), lengthText->end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!parsed || !digits) {
      return std::nullopt;
    }
    const int length = std::stoi(std::string(*lengthText));
    if (length > (parsed->is_v4() ? 32 : 128)) {
      return std::nullopt;
    }
    rule.host = parsed->to_string();
    rule.prefixLength = length;
    rule.domain = false;
    return rule;
  }
  if (proxyAddressOf(hostText)) {
    rule.host = hostText;
    rule.domain = false;
    return rule;
  }
  std::string_view name = hostText;
  // "*.example.com", ".example.com" and "example.com" all give the same rule, which covers the
  // bare domain as well.
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with('.')) {
    name.remove_prefix(1);
  }
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty() || name.find_first_of("*/[]") != std::string_view::npos) {
    return std::nullopt;
  }
  rule.host = std::string(name);
  return rule;
}

} // namespace

std::optional<std::string> ProxyServer::authorization() const {
  if (!username) {
    return std::nullopt;
  }
  return "Basic " + Base64::encode(*username + ":" + password);
}

std::string ProxyServer::address() const {
  // Without brackets the port would read as one more group of the IPv6 address.
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ProxyServer ProxySettings::parseServer(std::string_view value, std::string_view variable) {
  const std::string name(variable);
  std::string url(text::trimmedBlanksAndTabs(value));
  // Must come before the parse, because "proxy:3128" on its own would read as the scheme "proxy"
  // with the path "3128".
  if (url.find("://") == std::string::npos) {
    url = "http://" + url;
  }
  auto parsed = boost::urls::parse_uri(url);
  // The parser takes "host:31x8" as port 31 and a path "x8"; a path must start with "/".
  if (!parsed || (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) {
    throw ProxySettingError("the proxy setting " + name + " is not a proxy URL");
  }
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  if (scheme != "http") {
    throw ProxySettingError("the proxy setting " + name + " uses " + scheme +
                            ", which is not supported; only http proxies are");
  }
  ProxyServer server;
  const auto hostType = parsed->host_type();
  server.host = text::asciiLowercased(parsed->host_address());
  // Applied only to hosts of type name below, as the colons of an IPv6 address would fail it.
  // `host_address` is already percent-decoded and without brackets, so an encoded blank in a name
  // is caught here.
  const bool nameOK = std::all_of(server.host.begin(), server.host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
  if (server.host.empty() || hostType == boost::urls::host_type::none ||
      hostType == boost::urls::host_type::ipvfuture ||
      (hostType == boost::urls::host_type::name && !nameOK)) {
    throw ProxySettingError("the proxy setting " + name + " names no usable host");
  }
  if (parsed->has_port()) {
    auto port = proxyPortNumber(parsed->port());
    if (!port) {
      throw ProxySettingError("the proxy setting " + name + " has a port outside 1 to 65535");
    }
    server.port = *port;
  }
  if (parsed->has_userinfo()) {
    server.username = std::string(parsed->user());
    server.password = parsed->has_password() ? std::string(parsed->password()) : std::string();
  }
  return server;
}

std::vector<ProxyExemption> ProxySettings::parseExemptions(std::string_view value) {
  std::vector<ProxyExemption> rules;
  std::string entry;
  auto finish = [&] {
    if (!entry.empty()) {
      if (auto rule = parseProxyExemption(entry)) {
        rules.push_back(std::move(*rule));
      }
      entry.clear();
    }
  };
  for (char c : value) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      finish();
    } else {
      entry.push_back(c);
    }
  }
  // The last entry has no separator after it. Runs such as ", " add nothing, since `finish`
  // ignores an empty entry.
  finish();
  return rules;
}

ProxySettings ProxySettings::fromEnvironment(const Environment &environment) {
  ProxySettings settings;
  std::string variable;
  if (auto value = proxyFirstSet(
          environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &variable)) {
    // A bad value does not fall back to the next variable: `proxyFirstSet` has already settled on
    // this one.
    try {
      settings.server_ = parseServer(*value, variable);
    } catch (const ProxySettingError &error) {
      settings.problem_ = error.what();
    }
  }
  if (auto value = proxyFirstSet(environment, {"no_proxy", "NO_PROXY"})) {
    settings.exemptions_ = parseExemptions(*value);
  }
  return settings;
}

const ProxySettings &ProxySettings::system() {
  // Initialized once, even when several threads call first; later changes to the environment are
  // not seen.
  static const ProxySettings settings = fromEnvironment(System::currentEnvironment());
  return settings;
}

std::optional<ProxyServer> ProxySettings::proxyFor(std::string_view host,
                                                   std::uint16_t port) const {
  if (!server_ && !problem_) {
    return std::nullopt;
  }
  const std::string compared = proxyComparableHost(host);
  if (proxyNeverUsedFor(compared)) {
    return std::nullopt;
  }
  for (const auto &rule : exemptions_) {
    if (proxyExempts(rule, compared, port)) {
      return std::nullopt;
    }
  }
  // Comes after the loopback and exemption checks, so an unusable setting does not stop
  // connections that go direct anyway.
  if (problem_) {
    throw ProxySettingError(*problem_);
  }
  return server_;
}

} // namespace kestro
