/*
 * Sorts relay URL text into the production relay, the test relay or a custom one, and explains in
 * Chinese why a text is refused. fromURLString asks refusal first and classifies with fromURL only
 * when there is no objection; refusal itself calls fromURL to see whether a plain http address
 * names a built-in relay. fromURL alone never refuses: what it cannot place becomes custom.
 */
#include "protocol/relay/RelayEnvironment.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

// The view returned points into `text`, so the text has to outlive it.
std::optional<boost::urls::url_view> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return std::nullopt;
  }
  return *parsed;
}

// Lower-cased host of a URL; empty when it has none.
std::string hostOf(const boost::urls::url_view &url) {
  if (!url.has_authority()) {
    return {};
  }
  return text::asciiLowercased(url.encoded_host());
}

std::string builtInHost(std::string_view urlText) {
  auto url = parse(urlText);
  return url ? hostOf(*url) : std::string();
}

bool portIsDefault(const boost::urls::url_view &url) {
  if (!url.has_port() || url.port().empty()) {
    return true;
  }
  const bool http = text::asciiLowercased(url.scheme()) == "http";
  std::string_view digits = url.port();
  // Leading zeros are allowed; anything beyond the 16-bit range is not a default port.
  std::size_t first = digits.find_first_not_of('0');
  // Compared as digits, so a port of any length cannot overflow: "0443" becomes "443" and "000"
  // becomes "0". Every scheme but http is measured against 443.
  std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
  return significant == (http ? "80" : "443");
}

} // namespace

RelayEnvironment RelayEnvironment::fromURL(std::string_view urlText) {
  auto url = parse(urlText);
  if (!url) {
    return custom(std::string(urlText));
  }
  std::string host = hostOf(*url);
  // An empty host has to leave here: builtInHost is empty for a URL that does not parse, and the
  // two would compare equal below.
  if (!portIsDefault(*url) || host.empty()) {
    return custom(std::string(urlText));
  }
  if (host == builtInHost(RelayEndpoint::defaultURLString)) {
    return production();
  }
  if (host == builtInHost(RelayEndpoint::testURLString)) {
    return test();
  }
  return custom(std::string(urlText));
}

namespace {

constexpr std::string_view notAnAddress = "这不是一个有效的 http(s) 地址";

// The text shown cut, so that a long one cannot flood the message.
std::string cut(std::string_view text) {
  // Counted in bytes: 40 are shown whole, and of 41 the first 40 are followed by the ellipsis.
  return std::string(text.substr(0, 40)) + (text.size() > 40 ? "…" : "");
}

} // namespace

std::optional<RelayEnvironment> RelayEnvironment::fromURLString(std::string_view text) {
  if (refusal(text)) {
    return std::nullopt;
  }
  return fromURL(text::trimmed(text));
}

std::optional<std::string> RelayEnvironment::refusal(std::string_view text) {
  // Kept in a local because `url` is a view into it.
  std::string trimmed = text::trimmed(text);
  auto url = parse(trimmed);
  if (!url) {
    return std::string(notAnAddress);
  }
  std::string scheme = text::asciiLowercased(url->scheme());
  std::string host = hostOf(*url);
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    return std::string(notAnAddress);
  }
  const std::string port = url->has_port() ? std::string(url->port()) : std::string();
  const std::string path(url->encoded_path());
  // Comes before the port range check, so when both are wrong the message is about the path.
  if (!path.empty() && path.front() != '/') {
    return std::string(notAnAddress) + "：" + (port.empty() ? "主机名" : "端口 " + cut(port)) +
           " 后面跟着 " + cut(path) + "，端口只能是数字，路径要以 / 开头";
  }
  if (!port.empty() && !net::portNumber(port)) {
    return std::string(notAnAddress) + "：端口 " + cut(port) + " 不在 1 到 65535 之间";
  }
  if (scheme == "http" && fromURL(trimmed).kind() == Kind::custom && !net::isLoopbackHost(host)) {
    return std::string(notAnAddress) + "：要 https:// 地址，http:// 只能指向这台电脑";
  }
  return std::nullopt;
}

std::string RelayEnvironment::url() const {
  switch (kind_) {
  case Kind::production:
    return std::string(RelayEndpoint::defaultURLString);
  case Kind::test:
    return std::string(RelayEndpoint::testURLString);
  case Kind::custom:
    break;
  }
  return customURL_;
}

} // namespace kestro
