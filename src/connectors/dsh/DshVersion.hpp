#pragma once

// A version of the DeepSeek harness or of node: major.minor.patch with optional pre-release
// identifiers, read and ordered as Semantic Versioning does (build metadata dropped).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::dsh {

struct DshVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  // Empty for a release.
  std::vector<std::string> prerelease{};

  // "1.2.3", "1.2.3-rc.1", "1.2.3+build" (metadata dropped); absent for anything else. No blank
  // is trimmed and no leading "v" accepted.
  static std::optional<DshVersion> parse(std::string_view text);

  // "1.2.3" or "1.2.3-rc.1".
  std::string description() const;

  bool operator==(const DshVersion &) const = default;
  // Precedence: a pre-release is below its release; numeric identifiers are below others.
  friend bool operator<(const DshVersion &left, const DshVersion &right);
  friend bool operator>(const DshVersion &left, const DshVersion &right) { return right < left; }
  friend bool operator<=(const DshVersion &left, const DshVersion &right) {
    return !(right < left);
  }
  friend bool operator>=(const DshVersion &left, const DshVersion &right) {
    return !(left < right);
  }
};

} // namespace kestro::dsh
