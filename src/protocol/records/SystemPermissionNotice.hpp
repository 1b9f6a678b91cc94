#pragma once

// An operating-system permission dialog seen on the computer, optionally with a screenshot.

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/Artifact.hpp"

namespace kestro {

// No rule on any text; `detectedAt` is carried as the capture states it.
struct SystemPermissionNotice {
  std::string id{};
  std::string detectedAt{};
  std::string dialogText{};
  std::optional<Artifact> screenshot{};

  bool operator==(const SystemPermissionNotice &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static SystemPermissionNotice fromJSON(const JSONReader &in);
};

} // namespace kestro
