#pragma once

// One project folder of a computer, as the phone lists it.

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

struct Project {
  std::string agentId{};
  std::string path{};
  std::string name{};
  std::string lastUsedAt{};
  bool pinned = false;
  std::optional<bool> autoApprove{};

  // "<agentId>/<path>", the path kept as it is; not part of the JSON form.
  std::string id() const { return agentId + "/" + path; }

  bool operator==(const Project &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static Project fromJSON(const JSONReader &in);
};

} // namespace kestro
