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

std::optional<std::uint16_t> portNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> addressProblem(std::optional<std::string_view> port,
                                          std::string_view path) {
  // Shown cut, so that a long text cannot flood the message.
  const auto shown = [](std::string_view text) {
    return std::string(text.substr(0, 40)) + (text.size() > 40 ? "…" : "");
  };
  if (!path.empty() && path.front() != '/') {
    const std::string before =
        port && !port->empty() ? "the port " + shown(*port) : std::string("the host");
    return before + " runs into \"" + shown(path) +
           "\": a port is digits only and a path starts with \"/\"";
  }
  if (port && !port->empty() && !portNumber(*port)) {
    return "the port " + shown(*port) + " is outside 1 to 65535";
  }
  return std::nullopt;
}

} // namespace kestro::net
