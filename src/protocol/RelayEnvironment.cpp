/*
 * Decides whether a URL text stands for the production relay, the test relay or a custom one.
 * fromURL gives an environment for any text, taking what it cannot match as custom. fromURLString
 * is stricter: it trims, refuses what is not a usable http or https URL, and only then calls
 * fromURL.
 */
#include "protocol/RelayEnvironment.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/Text.hpp"

namespace kestro {
namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The returned view points into the characters of text, so they must outlive it; fromURLString
// keeps its trimmed copy in a local for this reason.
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
  return lowercase(url.encoded_host());
}

std::string builtInHost(std::string_view urlText) {
  auto url = parse(urlText);
  return url ? hostOf(*url) : std::string();
}

bool portIsDefault(const boost::urls::url_view &url) {
  if (!url.has_port() || url.port().empty()) {
    return true;
  }
  const bool http = lowercase(url.scheme()) == "http";
  std::string_view digits = url.port();
  // Leading zeros are allowed; anything beyond the 16-bit range is not a default port.
  std::size_t first = digits.find_first_not_of('0');
  // "0080" becomes "80" and "000" becomes "0". Comparing text instead of numbers means a very long
  // port cannot overflow.
  std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
  return significant == (http ? "80" : "443");
}

} // namespace

bool RelayEndpoint::isLoopbackHost(std::string_view host) {
  std::string name = lowercase(host);
  if (name == "localhost") {
    return true;
  }
  // encoded_host keeps the brackets of an IPv6 literal; the bare form is accepted as well.
  if (name == "[::1]" || name == "::1") {
    return true;
  }
  // Dotted IPv4 in 127.0.0.0/8: four decimal groups of one to three digits, each below 256.
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view group = std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // The length limit also keeps std::stoi in range. "127.0.0.1." is refused here for its empty
    // last group, while "127.1" passes each group and fails the final count.
    if (group.empty() || group.size() > 3 ||
        group.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    int value = std::stoi(std::string(group));
    if (value > 255 || (groups == 0 && value != 127)) {
      return false;
    }
    ++groups;
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  return groups == 4;
}

RelayEnvironment RelayEnvironment::fromURL(std::string_view urlText) {
  auto url = parse(urlText);
  if (!url) {
    return custom(std::string(urlText));
  }
  std::string host = hostOf(*url);
  // Only host and port are compared, not scheme or path. A match drops the given text, and url()
  // then returns the built-in constant.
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

std::optional<RelayEnvironment> RelayEnvironment::fromURLString(std::string_view text) {
  std::string trimmed = text::trimmed(text);
  auto url = parse(trimmed);
  if (!url) {
    return std::nullopt;
  }
  std::string scheme = lowercase(url->scheme());
  std::string host = hostOf(*url);
  if ((scheme != "https" && scheme != "http") || host.empty()) {
    return std::nullopt;
  }
  RelayEnvironment environment = fromURL(trimmed);
  if (scheme == "http" && environment.kind() == Kind::custom &&
      !RelayEndpoint::isLoopbackHost(host)) {
    return std::nullopt;
  }
  return environment;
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
