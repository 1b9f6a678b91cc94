#pragma once

// The tray process: one per user (see TrayInstance), owning the notification-area icon, its
// controller and, as they arrive, every window of the windowless program. Qt stays inside the
// source file; callers see plain functions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/desktop/common/WindowOpener.hpp"
#include "host_kit/desktop/tray/TrayServices.hpp"
#include "host_kit/paths/HostPaths.hpp"

namespace kestro {

class TrayController;
class TrayInstance;

namespace TrayApp {

// `kestrow tray`: a second start hands its option to the running tray (settings wins) and
// returns 0; otherwise runs the tray until it is told to quit and returns 0. A QApplication is
// made here from `argc`/`argv`.
int run(int &argc, char **argv, bool openSettings, bool openHome);

// The usage notice as a modal information box; returns 2 once it is closed.
int showUsage(int &argc, char **argv);

// The running parts, for tests that drive a tray inside their own QApplication.
class Session {
public:
  virtual ~Session() = default;
  virtual TrayController &controller() = 0;
  // The icon's current tooltip as Qt holds it.
  virtual std::string tooltip() const = 0;
  // What the windows were asked to do so far ("home", "settings", "settings:<pane>").
  virtual std::vector<std::string> windowRequests() const = 0;
  // The texts of the balloons the icon showed so far.
  virtual std::vector<std::string> balloons() const = 0;
  // Opens the pairing window, as the menu's pairing entry does.
  virtual void openPairing() = 0;
};

// Starts a tray in the running QApplication with these services (a 3 s refresh timer and the
// instance socket's commands included; "quit" ends the application's loop). The caller
// keeps the session alive while the loop runs.
std::unique_ptr<Session> start(const HostPaths &paths, std::shared_ptr<TrayServices> services,
                               std::unique_ptr<TrayInstance> instance, bool openSettings,
                               bool openHome);

} // namespace TrayApp
} // namespace kestro
