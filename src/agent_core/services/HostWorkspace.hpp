#pragma once

// The phone's channel to this computer's files, terminals and screen as the host drives it.
// Used on the main context unless a member says otherwise.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/TerminalSessionCounting.hpp"
#include "async/Async.hpp"
#include "connector_kit/dispatch/services/RemoteControlling.hpp"
#include "protocol/records/Artifact.hpp"
#include "protocol/sealing/PairKey.hpp"

namespace kestro {

// The phone's channel to this computer's files, terminals and screen, carried by a preview.
class HostWorkspace {
public:
  // The key of the in-process preview that carries the channel.
  static constexpr std::string_view originKey = "workspace";
  static bool isWorkspacePreview(const PreviewOrigin &origin) {
    return origin.kind == PreviewOrigin::Kind::inProcess && origin.key == originKey;
  }

  virtual ~HostWorkspace() = default;
  // Arms remote control for a while (true) or disarms it at once (false); any thread.
  virtual void setArmed(bool armed) = 0;
  // Replaces the agent id and pair key remote-control requests are opened with; any thread.
  virtual void updateSealing(std::optional<std::string> agentId, std::optional<PairKey> key) = 0;
  // Shares the workspace as a preview of the task (reusing its live one); its artifact. Throws.
  virtual Awaitable<Artifact> start(std::string taskId, std::optional<std::string> title) = 0;
  // Ends every terminal session.
  virtual Awaitable<void> endTerminals() = 0;
  // Tears the workspace down without ending its terminals when no workspace preview is live.
  virtual Awaitable<void> stopIfIdle() = 0;
  // Disarms and tears the workspace down with its terminals. Never throws.
  virtual Awaitable<void> stop() = 0;
  // None when the workspace has no terminals.
  virtual std::shared_ptr<TerminalSessionCounting> terminals() = 0;
  // The dispatcher's way to start and end the phone's session; may be none.
  virtual std::shared_ptr<RemoteControlling> remoteControl() = 0;
};

} // namespace kestro
