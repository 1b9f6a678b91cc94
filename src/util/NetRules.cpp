#include "util/NetRules.hpp"

#include "util/Text.hpp"

namespace kestro::net {
namespace {

// Four decimal groups of 0 to 255 without leading zeros, the first 127.
bool isLoopbackIPv4(std::string_view text) {
  int groups = 0;
  for (;;) {
    const auto dot = text.find('.');
    const auto group = text.substr(0, dot);
    if (group.empty() || group.size() > 3 || (group.size() > 1 && group.front() == '0')) {
      return false;
    }
    int value = 0;
    for (char c : group) {
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (groups == 0 && value != 127) || ++groups > 4) {
      return false;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return groups == 4;
}

} // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2) == "::1";
  }
  return text::asciiEqualsIgnoringCase(host, "localhost") || host == "::1" || isLoopbackIPv4(host);
}

bool isLoopbackPeerAddress(std::string_view address) {
  address = address.substr(0, address.find('%'));
  constexpr std::string_view mapped = "::ffff:";
  if (text::asciiEqualsIgnoringCase(address.substr(0, mapped.size()), mapped)) {
    return isLoopbackIPv4(address.substr(mapped.size()));
  }
  return isLoopbackHost(address);
}

} // namespace kestro::net
