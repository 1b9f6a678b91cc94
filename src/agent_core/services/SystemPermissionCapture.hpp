#pragma once

// One operating-system permission dialog on screen, as the host captures it.

#include <optional>
#include <string>

#include "util/Base64URL.hpp"

namespace kestro {

// One operating-system permission dialog on screen.
struct SystemPermissionCapture {
  // Identifies the dialog: the same dialog seen again has the same id.
  std::string id{};
  std::string detectedAt{};
  std::string dialogText{};
  // A PNG picture of the dialog.
  std::optional<Bytes> png{};
};

} // namespace kestro
