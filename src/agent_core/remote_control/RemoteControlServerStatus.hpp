#pragma once

// The status a screen server reports: what the system allows, whether input is armed and
// streaming runs, the frontmost application and the displays.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

struct RemoteControlServerStatus {
  // The same display record the workspace channel's status carries.
  using Display = WorkspaceStatus::Display;

  bool accessibility = false;
  bool screenCapture = false;
  bool secureInput = false;
  bool armed = false;
  bool streaming = false;
  std::string frontmost;
  std::vector<Display> displays;

  bool operator==(const RemoteControlServerStatus &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static RemoteControlServerStatus fromJSON(const JSONReader &in);
};

} // namespace kestro
