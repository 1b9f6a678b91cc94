#pragma once

// A tray icon for desktop tests: records every icon shown and every balloon asked for.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host_kit/desktop/tray/TrayIconView.hpp"

namespace kestro {

class FakeTrayIconView : public TrayIconView {
public:
  struct Balloon {
    std::string title;
    std::string text;
    std::uint64_t serial = 0;
  };

  std::vector<std::pair<TrayState, std::string>> shown;
  std::vector<Balloon> balloons;

  void show(TrayState state, const std::string &tooltip) override {
    shown.emplace_back(state, tooltip);
  }
  void balloon(const std::string &title, const std::string &text, std::uint64_t serial) override {
    balloons.push_back({title, text, serial});
  }

  // The balloons' texts, in order.
  std::vector<std::string> balloonTexts() const {
    std::vector<std::string> texts;
    for (const auto &each : balloons) {
      texts.push_back(each.text);
    }
    return texts;
  }
};

} // namespace kestro
