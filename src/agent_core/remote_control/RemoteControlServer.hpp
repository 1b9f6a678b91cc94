#pragma once

// The screen server of remote control. This system offers no remote screen: the server keeps
// its interface and records but refuses to start, never has a port, and reports a status in
// which only `armed` is live (it follows the workspace arm).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "agent_core/remote_control/ScreenStreamEncoder.hpp"
#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/remote_control/WorkspaceScreen.hpp"
#include "util/Error.hpp"

namespace kestro {

class RemoteControlServer : public WorkspaceScreen {
public:
  class Failure : public Error {
  public:
    enum class Case { listenerFailed, noPortAssigned };
    static Failure listenerFailed(std::string text);
    static Failure noPortAssigned();
    Case which;
    std::string text;

  private:
    Failure(Case which, std::string text);
  };

  static constexpr std::string_view unavailableText = "not available on this platform";

  // The encoder and the capture probe are not kept: nothing is captured here.
  RemoteControlServer(std::shared_ptr<ScreenStreamEncoder> encoder,
                      std::shared_ptr<RemoteControlSealing> sealing,
                      std::shared_ptr<WorkspaceArm> arm,
                      std::function<bool()> screenCaptureAuthorized);

  // Always fails with listenerFailed "not available on this platform".
  Awaitable<std::uint16_t> start() override;
  Awaitable<void> stop() override;
  std::optional<std::uint16_t> currentPort() const override;
  RemoteControlServerStatus currentStatus() const override;

  const std::shared_ptr<RemoteControlSealing> &sealing() const { return sealing_; }
  const std::shared_ptr<WorkspaceArm> &arm() const { return arm_; }

private:
  std::shared_ptr<RemoteControlSealing> sealing_;
  std::shared_ptr<WorkspaceArm> arm_;
};

} // namespace kestro
