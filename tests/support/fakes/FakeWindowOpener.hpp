#pragma once

// The desktop's windows for tests: records every window the tray or a window asks to open, and
// counts the reloads.

#include <optional>
#include <string>
#include <vector>

#include "host_kit/desktop/common/WindowOpener.hpp"

namespace kestro {

class FakeWindowOpener : public WindowOpener {
public:
  int homes = 0;
  int reloads = 0;
  // The panes each settings window was opened at.
  std::vector<std::optional<SettingsPane>> settings;
  // "home", "settings" and "settings <pane key>", in order.
  std::vector<std::string> opened;

  void openHome() override {
    ++homes;
    opened.push_back("home");
  }
  void openSettings(std::optional<SettingsPane> pane) override {
    settings.push_back(pane);
    opened.push_back(pane ? "settings " + pane->key : "settings");
  }
  void reloadOpenWindows() override { ++reloads; }
};

} // namespace kestro
