#pragma once

// The agent's permission requests held on the phone: at most one waiting answer per session, and,
// per session, the tool call a reverse link reported as answered on the computer meanwhile.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <map>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/OneShot.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "protocol/records/Command.hpp"

namespace kestro::acp {

class AcpConnector;

class AcpPermissions {
public:
  explicit AcpPermissions(AcpConnector &connector) : connector_(connector) {}
  AcpPermissions(const AcpPermissions &) = delete;
  AcpPermissions &operator=(const AcpPermissions &) = delete;

  // The agent's requests; only `session/request_permission` is served, held until the phone
  // answers. `link` names the reverse link the request came over, none for the launched process.
  Awaitable<JSONValue> handleRequest(std::string method, JSONValue params,
                                     std::optional<UUID> link);
  Awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                      Command::Approve::Decision decision,
                                      std::optional<ApprovalAnswers> answers);
  // A reverse link reports that the session's request was answered on the computer.
  void resolvedElsewhere(const std::string &sessionId, const JSONValue &params, const UUID &link);

  bool isWaiting(const std::string &sessionId) const { return waiters_.contains(sessionId); }
  // Answers the session's waiting request, if any, with `outcome`.
  void settle(const std::string &sessionId, const AcpPermissionOutcome &outcome);
  // Answers the session's waiting request as cancelled and clears it from the session's record;
  // false when none was waiting.
  bool cancelPending(const std::string &sessionId);
  // Answers as cancelled the waiting requests of every session no reverse link owns.
  void cancelProcessOwned();
  // Answers every waiting request as cancelled.
  void cancelAll();
  // A link gave the session up: its waiting request is cancelled and what the link reported
  // answered is forgotten.
  void releaseLinked(const std::string &sessionId);

private:
  Awaitable<AcpPermissionOutcome> askPhone(AcpPermissionRequest request);

  AcpConnector &connector_;
  std::map<std::string, OneShot<AcpPermissionOutcome>> waiters_;
  std::map<std::string, std::string> resolvedElsewhere_;
};

} // namespace kestro::acp
