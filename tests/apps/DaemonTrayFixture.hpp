#pragma once

// `kestrow tray` under a private X server with a notification area (trayer): the docked icon,
// the tray's other windows, clicks and the icon's colour read from a grab of the screen.

#include <sstream>

#include "DaemonFixture.hpp"
#include "host_kit/desktop/common/ColorRef.hpp"
#include "host_kit/desktop/tray/TrayState.hpp"
#include "host_kit/tray/TrayControl.hpp"
#include "support/XSession.hpp"

namespace kestro::daemon_e2e {

class DaemonTray : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(x.startTrayArea()) << "trayer did not map";
    for (const auto &[name, value] : x.environment({})) {
      environment[name] = value;
    }
    environment.erase("KESTRO_NO_TRAY");
  }

  void TearDown() override {
    // A tray a failed test left behind is closed (killed when it does not quit).
    TrayControl::closeRunningTray(HostPaths::forCurrentUser(environment));
    DaemonEndToEnd::TearDown();
    x.stopTrayArea();
  }

  // The docked icon: the one window inside the notification area that is not the area itself.
  std::optional<testing::WindowGeometry> dockedIcon() {
    std::optional<testing::WindowGeometry> found;
    testing::XSession::waitUntil([&] {
      const auto panel = x.waitForWindow("^panel$");
      const auto area = panel ? x.geometry(*panel) : std::nullopt;
      const auto windows = x.xdotool({"search", "--onlyvisible", "--classname", "kestrow"});
      if (!area || !windows) {
        return false;
      }
      std::istringstream ids(*windows);
      std::string id;
      while (ids >> id) {
        const auto g = x.geometry(id);
        if (g && g->width >= 8 && g->width <= 64 && g->y < area->y + area->height) {
          found = g;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A visible window of the tray at least `minimumWidth` wide (a balloon is one).
  std::optional<testing::WindowGeometry>
  trayWindowWider(int minimumWidth, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::optional<testing::WindowGeometry> found;
    testing::XSession::waitUntil(
        [&] {
          const auto windows = x.xdotool({"search", "--onlyvisible", "--classname", "kestrow"});
          std::istringstream ids(windows.value_or(""));
          std::string id;
          while (ids >> id) {
            const auto g = x.geometry(id);
            if (g && g->width >= minimumWidth) {
              found = g;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

  void click(const testing::WindowGeometry &where) {
    x.xdotool({"mousemove", std::to_string(where.x + where.width / 2),
               std::to_string(where.y + where.height / 2), "click", "1"});
  }

  static std::size_t occurrences(const std::string &text, const std::string &line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

  // Waits until the tray's log holds `line` more often than `before` times.
  static bool logs(const KestroChild &tray, const std::string &line, std::size_t before,
                   std::chrono::seconds bound = std::chrono::seconds(60)) {
    return testing::XSession::waitUntil([&] { return occurrences(tray.errors(), line) > before; },
                                        bound);
  }

  // Clicks the window `find` gives until the tray logs `line` once more. A click that reaches a
  // window the X server has mapped but the tray has not yet placed or made ready for input is
  // lost on a loaded machine; the next click is not.
  bool clickUntilLogged(const KestroChild &tray,
                        const std::function<std::optional<testing::WindowGeometry>()> &find,
                        const std::string &line) {
    const std::size_t before = occurrences(tray.errors(), line);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto where = find()) {
        click(*where);
      }
      if (logs(tray, line, before, std::chrono::seconds(5))) {
        return true;
      }
    }
    return false;
  }

  // The colour of the icon's body, below its eyes (the picture is a square centred in the
  // icon's window).
  std::optional<std::string> iconColour(const testing::WindowGeometry &icon) {
    const int side = std::min(icon.width, icon.height);
    return x.pixel(icon.x + icon.width / 2, icon.y + icon.height / 2 + side / 4);
  }

  bool iconBecomes(const testing::WindowGeometry &icon, TrayState state) {
    const std::string wanted = hexText(trayStateColour(state));
    return testing::XSession::waitUntil([&] { return iconColour(icon) == wanted; });
  }

  testing::XSession x;
};

} // namespace kestro::daemon_e2e
