#pragma once

// The table of the terminals phones opened on this computer: starts a shell on a pseudo-terminal
// for a create request, lists, closes and ends sessions, tells the host how many are live, and
// reaps sessions nobody verified has used for a day.
//
// Lives on the main context. Its operations run one at a time; `create` and `endAll` suspend, so
// `create` counts itself in `creating` before it waits for the shell and compares `epoch` after:
// a start that `endAll` overtook is terminated, never left running unseen.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/workspace/terminals/PseudoTerminal.hpp"
#include "agent_core/workspace/terminals/TerminalSession.hpp"
#include "agent_core/workspace/terminals/TerminalSessionManaging.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "platform/Environment.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

class TerminalSessions final : public TerminalSessionManaging,
                               public std::enable_shared_from_this<TerminalSessions> {
public:
  struct Configuration {
    // Sessions live or being created at once.
    int maxSessions = 8;
    std::size_t replayBytes = 262'144;
    // How long a session may stay without a verified phone before it is reaped.
    Duration idleReap = std::chrono::seconds(86'400);
    Duration reapInterval = std::chrono::seconds(600);
    Duration coalesce = std::chrono::milliseconds(20);
  };

  // Starting a shell blocks: it runs through the blocking executor of shell starts, which
  // answers busy and time-outs as WorkspaceFailure values (by default a WorkspaceBlockingExecutor
  // of its own: 20 s, 8 at once).
  using SpawnWork = std::function<std::shared_ptr<PseudoTerminal>()>;
  using SpawnRunner = std::function<Awaitable<std::shared_ptr<PseudoTerminal>>(SpawnWork work)>;

  struct Dependencies {
    PseudoTerminalFactory factory;
    SpawnRunner run{};
    Configuration configuration{};
    // Required.
    std::shared_ptr<Clock> clock{};
    // The shell of each new terminal; this host's login shell when empty.
    std::function<std::string()> shell{};
    // The environment of that shell; this process's, prepared for a terminal, when empty.
    std::function<Environment(const std::string &shell)> environment{};
    // The main context, where sessions and their tasks live.
    Executor executor;
  };

  static std::shared_ptr<TerminalSessions> make(Dependencies dependencies);
  explicit TerminalSessions(Dependencies dependencies);
  ~TerminalSessions() override;

  // The role the route table, the workspace service and the host use.
  Awaitable<std::int64_t> liveCount() override;
  Awaitable<void> setObserver(std::function<void(std::int64_t)> observer) override;
  Awaitable<std::vector<TerminalSessionInfo>> list() override;
  Awaitable<std::optional<bool>> isExited(std::string id) override;
  // Starts a terminal in `cwd` and returns its id. Throws WorkspaceFailure.
  Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows) override;
  Awaitable<void> close(std::string id) override;
  // Ends every session (and any start in flight) and waits until their processes are gone.
  Awaitable<void> endAll() override;
  std::shared_ptr<WorkspaceSocketHandler>
  attach(std::shared_ptr<WorkspaceSocket> socket, std::string sessionId, TerminalCipher cipher,
         std::uint64_t generation, std::shared_ptr<RemoteControlSealing> sealing,
         std::shared_ptr<WorkspaceArm> arm, std::int64_t maxQueuedBytes) override;

  // The same, for callers on the main context that need no suspension.
  // Calls the observer at once with the live count, then whenever it changes. From inside the
  // table's operations: it must return at once.
  void observe(std::function<void(std::int64_t)> observer);
  std::int64_t currentLiveCount() const { return static_cast<std::int64_t>(live_.size()); }
  // Every listed session, by creation time, then id.
  std::vector<TerminalSessionInfo> sessionInfos() const;
  // None for an unknown id, else whether the shell's exit has been recorded.
  std::optional<bool> exitedState(const std::string &id) const;
  // Ends and forgets the session; notFound for an unknown id.
  void closeSession(const std::string &id);
  std::shared_ptr<TerminalSession> session(const std::string &id) const;
  const Dependencies &dependencies() const { return dependencies_; }

  // What the phone is told of a failed start: notFound, notDirectory and denied of the spawn step
  // as the errno maps them, anything else failed "spawn".
  static WorkspaceFailure spawnFailure(std::exception_ptr error);

private:
  class SpawnHandoff;

  void sessionExited(const std::string &id);
  void report();
  void startReaper();
  void stopReaperIfEmpty();
  void reapIdle();

  Dependencies dependencies_;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::set<std::string> live_;
  int creating_ = 0;
  std::uint64_t epoch_ = 0;
  TaskHandle reaper_;
  std::function<void(std::int64_t)> observer_;
  std::optional<std::int64_t> lastReported_;
};

} // namespace kestro
