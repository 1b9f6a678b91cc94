#pragma once

// The relay protocol versions this host speaks and accepts, the headers that carry them, and the
// rule that turns a relay answer into a verdict: host outdated, relay outdated, or compatible.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/Error.hpp"

namespace kestro {

// Thrown unchanged by the transports and relay calls when a relay answer is incompatible.
class ProtocolIncompatibility : public Error {
public:
  enum class Case { appOutdated, relayOutdated };

  static ProtocolIncompatibility appOutdated() {
    return ProtocolIncompatibility(Case::appOutdated);
  }
  static ProtocolIncompatibility relayOutdated() {
    return ProtocolIncompatibility(Case::relayOutdated);
  }

  Case errorCase() const { return case_; }
  bool operator==(const ProtocolIncompatibility &other) const { return case_ == other.case_; }

private:
  explicit ProtocolIncompatibility(Case errorCase);
  Case case_;
};

namespace ProtocolVersion {

inline constexpr std::string_view current = "3.9";
// Assumed for a relay that announces no version.
inline constexpr std::string_view legacy = "2.7";
inline constexpr std::string_view minimumRelay = "3.0";
// The oldest relay that takes the host's announcement of a minimum phone protocol.
inline constexpr std::string_view minimumRelayForClientMinimum = "3.6";
inline constexpr std::string_view header = "X-Protocol-Version";
// Defined for completeness; the host does not act on it.
inline constexpr std::string_view minimumHeader = "X-Min-Protocol-Version";
inline constexpr int upgradeRequiredStatus = 412;

// The headers of every relay request and WebSocket handshake of this host.
std::map<std::string, std::string> requestHeaders();

// Strict form: two or three dot-separated groups of 1 to 4 ASCII digits, nothing else.
bool isWellFormed(std::string_view version);

// Numeric comparison by dot-separated components; missing components count as 0, and so does a
// component that is not a signed decimal integer in the 64-bit range.
bool isOlder(std::string_view a, std::string_view than);

// The verdict on one relay answer: 412 is appOutdated; 101, 2xx and 304 are relayOutdated when
// the relay version (trimmed; absent or empty meaning "2.7") is older than `minimumRelay`;
// anything else is left to the caller.
std::optional<ProtocolIncompatibility>
incompatibility(int status, std::optional<std::string_view> relayVersion,
                std::string_view minimumRelay = ProtocolVersion::minimumRelay);

} // namespace ProtocolVersion
} // namespace kestro
