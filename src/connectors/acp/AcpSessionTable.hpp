#pragma once

// The sessions of one agent known here: their states (record, transcript, turn, pending
// request), which of them are loaded into the agent's process, the one load or resume in flight
// per session, and the histories being replayed by a load. It brings an existing session into
// the process before it is continued or read (`session/load`, which replays the history, or
// `session/resume`, which does not), serves transcript pages, bounds the transcripts kept in
// memory, and gives up live ownership of a session once nothing here uses it.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpRunningAgent.hpp"
#include "connectors/acp/AcpSessionState.hpp"
#include "connectors/acp/AcpSharedTask.hpp"

namespace kestro::acp {

class AcpConnector;

class AcpSessionTable {
public:
  AcpSessionTable(AcpConnector &connector, std::size_t transcriptLimit)
      : connector_(connector), transcriptLimit_(transcriptLimit) {}
  AcpSessionTable(const AcpSessionTable &) = delete;
  AcpSessionTable &operator=(const AcpSessionTable &) = delete;

  // ---- the states ----
  // Null when the session is not known here.
  AcpSessionState *find(const std::string &sessionId);
  const AcpSessionState *find(const std::string &sessionId) const;
  bool contains(const std::string &sessionId) const { return sessions_.contains(sessionId); }
  // Holds `state` as the session's state from now on.
  AcpSessionState &put(const std::string &sessionId, AcpSessionState state);
  void erase(const std::string &sessionId);
  const std::map<std::string, AcpSessionState> &states() const { return sessions_; }
  // The session's state as held here or, failing that, as its stored record has it.
  AcpSessionState knownState(const std::string &sessionId, const std::string &taskId) const;
  // The record of a session that has just become known here: idle, titled by its folder.
  TaskRecord newRecord(const std::string &sessionId, const std::string &projectPath,
                       TaskOrigin origin, bool controllable) const;
  // Stores the session's record, and archives it when the phone started the session.
  void publish(const std::string &sessionId);
  // An agent's `session/update` for the session, from the reverse link `link` or (none) the
  // launched process: it goes to the load replaying the session, else to the session when it
  // came from what drives the session.
  void applyUpdate(const std::string &sessionId, const JSONValue &update,
                   const std::optional<UUID> &link);
  // Drops the transcripts of the least recently updated sessions not in use beyond the limit,
  // never the one of `keeping`.
  void trimTranscripts(const std::string &keeping);

  // ---- the process ----
  bool isLoaded(const std::string &sessionId) const { return loaded_.contains(sessionId); }
  void markLoaded(const std::string &sessionId) { loaded_.insert(sessionId); }
  void unload(const std::string &sessionId) { loaded_.erase(sessionId); }
  // The process ended: no session is loaded into it any more.
  void unloadAll() { loaded_.clear(); }
  bool isLoading() const { return !loads_.empty(); }
  // Loads (or resumes) the session into `running` unless it is there already; `forReading`
  // asks for its history, which only a load gives. Throws `TakenOverByReverse` when a reverse
  // link took the session over meanwhile.
  Awaitable<void> loadIfNeeded(std::string sessionId, std::string taskId, AcpRunningAgent running,
                               bool forReading);

  // ---- transcripts and live use ----
  Awaitable<TranscriptPage> entries(std::string taskId, int limit);
  // The session's whole replayed transcript, while memory holds one.
  std::optional<TranscriptPage> completeTranscript(const std::string &taskId, int limit) const;
  // Gives up live ownership of the session's task unless a turn or a link drives it, and once
  // more a moment later.
  void release(const std::string &taskId, const std::string &sessionId);
  bool isInUse(const std::string &sessionId) const;
  bool isInProcess(const std::string &taskId) const;
  bool isRunningTurn(const std::string &taskId) const;

private:
  Awaitable<std::monostate> load(std::string sessionId, std::string taskId,
                                 AcpRunningAgent running);
  Awaitable<std::monostate> resume(std::string sessionId, std::string taskId,
                                   AcpRunningAgent running);
  Awaitable<void> afterLoadReply(const std::string &sessionId, const std::string &taskId,
                                 const AcpRunningAgent &running,
                                 const std::optional<AgentToolsInjection> &injection);
  void releaseIfIdle(const std::string &taskId, const std::string &sessionId);

  // The one load or resume in flight per session; the serial tells a task its own entry.
  struct Load {
    std::uint64_t serial = 0;
    AcpSharedTask<std::monostate> task;
  };

  AcpConnector &connector_;
  const std::size_t transcriptLimit_;
  std::map<std::string, AcpSessionState> sessions_;
  std::set<std::string> loaded_;
  std::map<std::string, Load> loads_;
  std::uint64_t loadSerial_ = 0;
  std::map<std::string, AcpSessionState> replays_;
};

} // namespace kestro::acp
