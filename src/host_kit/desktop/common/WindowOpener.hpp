#pragma once

// How the tray opens and refreshes its windows. The views fill it in as the windows arrive;
// every call happens on the UI thread.

#include <optional>

#include "host_kit/desktop/common/SettingsPane.hpp"

namespace kestro {

class WindowOpener {
public:
  virtual ~WindowOpener() = default;
  // Opens the home window or brings it forward.
  virtual void openHome() = 0;
  // Opens the settings window (at `pane` when given) or brings it forward.
  virtual void openSettings(std::optional<SettingsPane> pane) = 0;
  // Makes the open settings and home windows read the daemon again.
  virtual void reloadOpenWindows() = 0;
};

} // namespace kestro
