#pragma once

// Closing the running tray from another program (the uninstall command, the updater): asks it
// to quit over its socket, then makes sure it ends.

#include <chrono>

#include "host_kit/paths/HostPaths.hpp"
#include "host_kit/tray/TrayInstance.hpp"

namespace kestro::TrayControl {

struct Patience {
  // How long the tray may take to quit before it is killed, and how long the kill may take.
  std::chrono::milliseconds quit{5000};
  std::chrono::milliseconds kill{2000};
  // How long it may take to take the connection that asks it.
  std::chrono::milliseconds connect{TrayInstance::connectPatience};
};

// True only when a tray of this user was running and has ended now: no tray listening gives
// false at once, a tray that takes no connection in time false after that (logged); a tray
// that does not quit in time is killed (SIGKILL). This process is never
// ended (called inside the tray it only asks it to quit, and answers false).
bool closeRunningTray(const HostPaths &paths, Patience patience = {});

} // namespace kestro::TrayControl
