#include "protocol/relay/ProtocolVersion.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "util/Text.hpp"

namespace kestro {

ProtocolIncompatibility::ProtocolIncompatibility(Case errorCase)
    : Error(errorCase == Case::appOutdated ? "this host is older than the relay accepts"
                                           : "the relay is older than this host accepts"),
      case_(errorCase) {}

namespace ProtocolVersion {
namespace {

// The tab and the Unicode space separators (category Zs); line breaks are not among them.
bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return text::trimmedWhere(text, isSpaceOrTab);
}

std::int64_t componentValue(std::string_view group) {
  group = trimSpacesAndTabs(group);
  bool negative = false;
  if (!group.empty() && (group.front() == '+' || group.front() == '-')) {
    negative = group.front() == '-';
    group.remove_prefix(1);
  }
  if (group.empty()) {
    return 0;
  }
  // Accumulate as a negative number so that the minimum of the range fits.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : group) {
    if (c < '0' || c > '9') {
      return 0;
    }
    int digit = c - '0';
    if (value < (lowest + digit) / 10) {
      return 0;
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == lowest) {
      return 0;
    }
    value = -value;
  }
  return value;
}

std::vector<std::int64_t> components(std::string_view version) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t dot = version.find('.', start);
    std::size_t end = dot == std::string_view::npos ? version.size() : dot;
    if (end > start) {
      out.push_back(componentValue(version.substr(start, end - start)));
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return out;
}

} // namespace

std::map<std::string, std::string> requestHeaders() {
  return {{std::string(header), std::string(current)}};
}

bool isWellFormed(std::string_view version) {
  std::size_t groups = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = version.find('.', start);
    std::string_view group =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (group.empty() || group.size() > 4 || ++groups > 3) {
      return false;
    }
    for (char c : group) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return groups >= 2;
}

bool isOlder(std::string_view a, std::string_view than) {
  auto left = components(a);
  auto right = components(than);
  std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t x = i < left.size() ? left[i] : 0;
    std::int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) {
      return x < y;
    }
  }
  return false;
}

std::optional<ProtocolIncompatibility> incompatibility(int status,
                                                       std::optional<std::string_view> relayVersion,
                                                       std::string_view minimumRelay) {
  if (status == upgradeRequiredStatus) {
    return ProtocolIncompatibility::appOutdated();
  }
  if (status == 101 || (status >= 200 && status <= 299) || status == 304) {
    std::string_view version = trimSpacesAndTabs(relayVersion.value_or(std::string_view()));
    if (version.empty()) {
      version = legacy;
    }
    if (isOlder(version, minimumRelay)) {
      return ProtocolIncompatibility::relayOutdated();
    }
  }
  return std::nullopt;
}

} // namespace ProtocolVersion
} // namespace kestro
