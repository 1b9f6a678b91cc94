#pragma once

// The reverse links of one agent: connections on which instances of the agent running on the
// computer offer their sessions. It holds the links the hub attached, the link that drives each
// session it took over, and the prompts the phone sent over a link whose answer is outstanding;
// it takes their announcements and turn reports, and carries the phone's new tasks, follow-ups
// and interruptions over a link as far as the link's capabilities allow. When a link ends, its
// sessions return to the launched process.
//
// A part of `AcpConnector`, which owns it: its coroutines hold the connector, and with it this
// part, alive.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpMessages.hpp"

namespace kestro::acp {

class AcpConnector;

// A connection on which an instance of the agent running on the computer offers its sessions.
struct AcpReverseLink {
  std::shared_ptr<JSONRPCPeer> peer;
  AcpHello::Capabilities capabilities;
  // Closes the link's connection.
  std::function<void()> close;
};

class AcpReverseLinks {
public:
  explicit AcpReverseLinks(AcpConnector &connector) : connector_(connector) {}
  AcpReverseLinks(const AcpReverseLinks &) = delete;
  AcpReverseLinks &operator=(const AcpReverseLinks &) = delete;

  void attach(UUID link, AcpReverseLink reverse);
  // Releases the link's sessions; true when the link was attached. Does not close it.
  Awaitable<bool> release(UUID link);
  // A link's notifications other than `session/update`; never fails.
  Awaitable<void> handleNotification(std::string method, JSONValue params, UUID link);

  bool has(const UUID &link) const { return links_.contains(link); }
  const std::map<UUID, AcpReverseLink> &links() const { return links_; }
  // Whether an attached link can open new sessions.
  bool offersNewSession() const;
  // The link that drives the session, if any.
  std::optional<UUID> owner(const std::string &sessionId) const;
  bool owns(const std::string &sessionId) const { return owners_.contains(sessionId); }

  // The phone's commands for sessions a link drives (for `start`: a link that opens sessions).
  Awaitable<ConnectorOutcome> start(std::string projectPath, std::string prompt, ImageFiles images);
  Awaitable<ConnectorOutcome> followUp(std::string sessionId, std::string taskId,
                                       std::string prompt, ImageFiles images);
  Awaitable<ConnectorOutcome> interrupt(std::string sessionId, std::string taskId);

private:
  Awaitable<void> announce(std::string sessionId, JSONValue params, UUID link);
  bool reportTurn(const std::string &sessionId, const JSONValue &params, const UUID &link);
  std::size_t ownedCount(const UUID &link) const;
  void sendPrompt(std::string prompt, std::string sessionId, UUID turn,
                  std::shared_ptr<JSONRPCPeer> peer);
  Awaitable<void> promptFinished(std::string sessionId, UUID turn,
                                 std::optional<AcpStopReason> stop,
                                 std::optional<std::string> error);

  AcpConnector &connector_;
  std::map<UUID, AcpReverseLink> links_;
  std::map<std::string, UUID> owners_;
  std::map<std::string, UUID> prompts_;
};

} // namespace kestro::acp
