/*
 * Plain value record that ties an outcome to a command by commandId, with optional members for
 * whatever else applies.
 */
#pragma once

// The host's answer to one phone command.

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"

namespace kestro {

struct CommandResult {
  std::string commandId{};
  // Starts false, so a result that is never filled in does not read as a success.
  bool ok = false;
  // The failure message shown to the user.
  std::optional<std::string> error{};
  std::optional<std::string> taskId{};
  std::string finishedAt{};
  std::optional<SystemPermissionNotice> systemPermission{};
  std::optional<std::string> artifactId{};
  std::optional<FailureDiagnosis> diagnosis{};

  // Compares every member, so two results that differ just in finishedAt are unequal.
  bool operator==(const CommandResult &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static CommandResult fromJSON(const JSONReader &in);
};

} // namespace kestro
