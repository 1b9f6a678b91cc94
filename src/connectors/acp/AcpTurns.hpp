#pragma once

// The prompt turns on the agent's own process: the phone's new sessions (`start`), its further
// prompts in known sessions (`followUp`) and `interrupt`; the turn in flight per session, the
// turns the connector cut off or cancelled, and the sessions being prepared for a turn. A start
// is stored where a restart finds it before its prompt goes, and marked as handed over once its
// prompt is written into the agent's standard input.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "connectors/acp/AcpRunningAgent.hpp"
#include "connectors/acp/AcpSessionState.hpp"

namespace kestro::acp {

class AcpConnector;

class AcpTurns {
public:
  explicit AcpTurns(AcpConnector &connector) : connector_(connector) {}
  AcpTurns(const AcpTurns &) = delete;
  AcpTurns &operator=(const AcpTurns &) = delete;

  Awaitable<ConnectorOutcome> start(std::string projectPath, std::string prompt, ImageFiles images,
                                    TaskMadeReport taskMade);
  Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images);
  Awaitable<ConnectorOutcome> interrupt(std::string taskId);

  // Whether a turn of the session runs on the process.
  bool contains(const std::string &sessionId) const { return turns_.contains(sessionId); }
  bool isPreparing(const std::string &sessionId) const { return preparing_.contains(sessionId); }
  // Whether a turn runs or a session is being prepared for one.
  bool isBusy() const { return !turns_.empty() || !preparing_.empty(); }
  // The process of `generation` is being ended: its turns end interrupted.
  void cutOff(std::int64_t generation);
  // Ends every turn as interrupted, without waiting for the agent.
  Awaitable<void> endAll();

private:
  struct Turn {
    UUID id;
    TaskHandle task;
    std::int64_t generation = 0;
  };
  // Marks a session as being prepared for a turn while it lives.
  class Preparing {
  public:
    Preparing(AcpTurns &turns, std::string sessionId)
        : turns_(turns), sessionId_(std::move(sessionId)) {
      turns_.preparing_.insert(sessionId_);
    }
    ~Preparing() { turns_.preparing_.erase(sessionId_); }
    Preparing(const Preparing &) = delete;
    Preparing &operator=(const Preparing &) = delete;

  private:
    AcpTurns &turns_;
    std::string sessionId_;
  };

  // `newTask` is present for the first turn of a task `start` made: the record is then stored
  // durably (or the call fails, leaving no task) and the task reported before the prompt goes.
  Awaitable<std::optional<ConnectorOutcome>>
  commitTurn(std::string sessionId, AcpSessionState state, std::string taskId, std::string prompt,
             std::vector<AcpImage> images, AcpRunningAgent running,
             std::optional<TaskMadeReport> newTask = std::nullopt);
  void runTurn(const std::string &sessionId, std::string prompt, std::vector<AcpImage> images,
               const AcpRunningAgent &running);
  Awaitable<void> finishTurn(std::string sessionId, UUID turnId, std::optional<AcpStopReason> stop,
                             std::optional<std::string> error);
  Awaitable<void> finalizeInterrupted(std::string sessionId);
  Awaitable<std::vector<AcpImage>> readImages(const ImageFiles &images) const;
  Awaitable<void> checkSessionFolder(std::string sessionId, std::string taskId);

  AcpConnector &connector_;
  std::map<std::string, Turn> turns_;
  // Sessions whose running turn the connector cut off or cancelled: the turn ends interrupted
  // whatever stop reason the agent gives.
  std::set<std::string> cancelledTurns_;
  std::set<std::string> preparing_;
};

} // namespace kestro::acp
