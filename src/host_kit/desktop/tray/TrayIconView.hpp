#pragma once

// The notification-area icon as the controller sees it: the picture of a state with a tooltip,
// and balloons. The Qt view draws it; tests record it.

#include <cstdint>
#include <string>

#include "host_kit/desktop/tray/TrayState.hpp"

namespace kestro {

class TrayIconView {
public:
  virtual ~TrayIconView() = default;
  // Shows (or updates) the icon of `state` with the tooltip; a view sends the notification area
  // only what differs from what it shows.
  virtual void show(TrayState state, const std::string &tooltip) = 0;
  // Shows a balloon titled `title`. When it ends unclicked (its time is up or it was closed),
  // the view calls the controller's `balloonEnded(serial)`.
  virtual void balloon(const std::string &title, const std::string &text, std::uint64_t serial) = 0;
};

} // namespace kestro
