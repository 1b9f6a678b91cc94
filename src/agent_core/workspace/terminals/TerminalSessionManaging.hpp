#pragma once

// The phone's terminals on this computer, as the workspace route table, its service and the
// host reach them. Everything runs on the main context; failures are thrown as one
// WorkspaceFailure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/services/TerminalSessionCounting.hpp"
#include "async/Async.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"

namespace kestro {

class RemoteControlSealing;
class WorkspaceArm;
class WorkspaceSocket;
class WorkspaceSocketHandler;

class TerminalSessionManaging : public TerminalSessionCounting {
public:
  // "/term/list": every session, exited ones included, sorted.
  virtual Awaitable<std::vector<TerminalSessionInfo>> list() = 0;
  // "/term/create": starts a shell in `cwd`; the new session's id.
  virtual Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows) = 0;
  // None for an unknown id; otherwise whether the session's shell has exited.
  virtual Awaitable<std::optional<bool>> isExited(std::string id) = 0;
  // "/term/close": ends and forgets the session.
  virtual Awaitable<void> close(std::string id) = 0;
  // Ends and forgets every session and waits until their processes are gone. Never throws.
  virtual Awaitable<void> endAll() = 0;

  // The handler joining a "/term/attach" socket to the session `sessionId`: it takes the cipher
  // made under `generation` and notices a later re-keying of `sealing`, consults and extends
  // `arm`, and holds at most `maxQueuedBytes` of output for a slow phone. It starts its own
  // work at once.
  virtual std::shared_ptr<WorkspaceSocketHandler>
  attach(std::shared_ptr<WorkspaceSocket> socket, std::string sessionId, TerminalCipher cipher,
         std::uint64_t generation, std::shared_ptr<RemoteControlSealing> sealing,
         std::shared_ptr<WorkspaceArm> arm, std::int64_t maxQueuedBytes) = 0;
};

} // namespace kestro
