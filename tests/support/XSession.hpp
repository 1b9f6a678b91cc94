#pragma once

// A private X session for tests of the windowless program: its own Xvfb (the display number
// read through -displayfd), optionally trayer as the notification area, and the tools that look
// at and poke the screen (xdotool, xprop, x_probe), optionally under a window manager (openbox or
// xfwm4).
// Pictures are saved for people to look at; tests compare structure (names, sizes, colours), never
// whole pictures.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

enum class WindowManager { openbox, xfwm4 };
enum class PanelEdge { bottom, top };

class XSession {
public:
  // Starts Xvfb with one 24-bit screen of `width` × `height`; `ok()` tells whether it came up.
  explicit XSession(int width = 1024, int height = 768);
  ~XSession();
  XSession(const XSession &) = delete;
  XSession &operator=(const XSession &) = delete;

  bool ok() const { return !display_.empty(); }
  // ":<n>".
  const std::string &display() const { return display_; }
  // `base` with DISPLAY set to this session, and the settings every Qt program in tests runs
  // under (UTF-8, Fusion style, no platform theme, no session bus, the xcb platform).
  Environment environment(Environment base) const;

  // Starts trayer (an XEmbed notification area) at the top right; false when it did not map.
  bool startTrayArea();
  // Ends trayer (its icons lose their dock).
  void stopTrayArea();
  // A panel `height` pixels tall along the bottom or the top edge (trayer as a dock reserving
  // its strip), with the desktop's work area set to the rest of the screen as a window manager
  // would; false when it did not map.
  bool startPanel(PanelEdge edge, int height);
  // The work area such a panel leaves.
  WindowGeometry workAreaBeside(PanelEdge edge, int height) const;

  // Starts the window manager: openbox with the system's configuration and no session, or
  // xfwm4 (without its compositor) on a session bus of its own, for its settings daemon, with
  // its settings in a folder of the session's; false when it did not take the screen.
  bool startWindowManager(WindowManager manager = WindowManager::openbox);
  // The frame the window manager put around a client window (_NET_FRAME_EXTENTS), left, right,
  // top, bottom as the property holds them; nothing while it has none.
  std::optional<std::array<int, 4>> frameExtents(const std::string &window) const;
  // The desktop's work area (_NET_WORKAREA of the first desktop).
  std::optional<WindowGeometry> workArea() const;
  // Sets the root window's work area, as a window manager does; false when it cannot.
  bool setWorkArea(int x, int y, int width, int height) const;

  // Runs xdotool with the words; its output, or nothing when it failed.
  std::optional<std::string> xdotool(const std::vector<std::string> &words) const;
  // The first window whose name matches the pattern (xdotool search --name), waited for.
  std::optional<std::string> waitForWindow(const std::string &pattern,
                                           const std::string &how = "--name") const;
  std::optional<WindowGeometry> geometry(const std::string &window) const;
  std::optional<std::string> windowName(const std::string &window) const;

  // The colour of one screen pixel as "#RRGGBB" (a root grab).
  std::optional<std::string> pixel(int x, int y) const;
  // Saves the screen; false on failure.
  bool saveScreen(const std::filesystem::path &file) const;

  // Polls `done` every 50 ms up to a generous bound.
  static bool waitUntil(const std::function<bool()> &done,
                        std::chrono::seconds bound = std::chrono::seconds(60));

private:
  // Starts trayer with the options and waits for its panel.
  bool startTrayer(const std::vector<std::string> &options);

  SpawnedProcess server_;
  SpawnedProcess trayArea_;
  SpawnedProcess windowManager_;
  std::unique_ptr<TempDir> managerHome_;
  std::string display_;
  int width_ = 0, height_ = 0;
};

// Where tests put their pictures: "<build>/ui-shots/".
std::filesystem::path screenshotFolder();

} // namespace kestro::testing
