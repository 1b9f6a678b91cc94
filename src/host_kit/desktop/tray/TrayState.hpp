#pragma once

// The four states of the notification-area icon, in index order, with the colour of each.

#include <array>
#include <cstddef>
#include <string_view>

#include "host_kit/desktop/common/ColorRef.hpp"

namespace kestro {

enum class TrayState { connected, connecting, attention, stopped };

inline constexpr std::array<TrayState, 4> allTrayStates{TrayState::connected, TrayState::connecting,
                                                        TrayState::attention, TrayState::stopped};

constexpr std::size_t index(TrayState state) { return static_cast<std::size_t>(state); }

// Green #2F9E5B, blue #3B82F6, orange #E08A1E, grey #8A8F98.
constexpr Rgb trayStateColour(TrayState state) {
  switch (state) {
  case TrayState::connected:
    return {47, 158, 91};
  case TrayState::connecting:
    return {59, 130, 246};
  case TrayState::attention:
    return {224, 138, 30};
  case TrayState::stopped:
    break;
  }
  return {138, 143, 152};
}

constexpr std::string_view toWire(TrayState state) {
  switch (state) {
  case TrayState::connected:
    return "connected";
  case TrayState::connecting:
    return "connecting";
  case TrayState::attention:
    return "attention";
  case TrayState::stopped:
    break;
  }
  return "stopped";
}

} // namespace kestro
