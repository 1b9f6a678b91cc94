#pragma once

// A frame sink for handler tests: records every frame it is given, and can refuse frames or hold
// their sends.

#include <functional>
#include <utility>
#include <vector>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "async/OneShot.hpp"

namespace kestro::testing {

class FakePreviewFrameSink : public PreviewFrameSink {
public:
  Awaitable<bool> send(PreviewTunnelFrame frame) override {
    if (refuse && refuse(frame)) {
      co_return false;
    }
    const bool hold = holdAll || (holdData && frame.kind == PreviewTunnelFrame::Kind::data);
    frames.push_back(std::move(frame));
    if (hold) {
      OneShot<void> gate;
      held.push_back(gate);
      co_await gate.value();
    }
    co_return true;
  }
  // Lets every held data frame go and holds no more.
  void release() {
    holdData = false;
    for (auto &gate : std::exchange(held, {})) {
      gate.resume();
    }
  }

  std::vector<PreviewTunnelFrame> of(std::int64_t id) const {
    std::vector<PreviewTunnelFrame> out;
    for (const auto &frame : frames) {
      if (frame.id == id) {
        out.push_back(frame);
      }
    }
    return out;
  }
  // An `end`, `error` or WebSocket close was sent for the id.
  bool ended(std::int64_t id) const {
    for (const auto &frame : frames) {
      using Kind = PreviewTunnelFrame::Kind;
      if (frame.id == id && (frame.kind == Kind::end || frame.kind == Kind::error ||
                             frame.kind == Kind::webSocketClose)) {
        return true;
      }
    }
    return false;
  }

  std::vector<PreviewTunnelFrame> frames;
  std::function<bool(const PreviewTunnelFrame &)> refuse;
  // While set, a data frame is recorded and its send waits until `release`.
  bool holdData = false;
  // Every frame is recorded and its send never finishes.
  bool holdAll = false;
  std::vector<OneShot<void>> held;
};

} // namespace kestro::testing
