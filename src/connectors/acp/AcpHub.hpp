#pragma once

// All ACP agents of this computer presented as one connector of kind acp. The hub keeps one
// `AcpConnector` per discovered agent, turns each discovery result into created, updated and
// stopped connectors, applies the user's switches, hands the task list of every agent to the
// task store, publishes the agents for the phone's connector list with their last health, and
// sends each phone command to the connector of the agent its task or command names.
//
// It also keeps the agents' session lists fresh (AcpHubRefresh.cpp): a loop ticks every 5 s and
// refreshes a running agent's list every 60 s and an idle one's every 600 s, and a registry
// agent whose very first handshake fails is hidden rather than shown as failing for ever.
//
// A serialised object on the main context. Every call into a connector or the store is a point
// where other hub operations may run, so the hub works from copies taken before such calls and
// checks its state again after them. Connectors hold the hub only weakly.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/acp/AcpAgentSpec.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/acp/AcpMessages.hpp"

namespace kestro::acp {

class AcpHub : public MultiAgentConnector,
               public MessageReader,
               public std::enable_shared_from_this<AcpHub> {
public:
  // Builds a connector for the spec that has launched nothing yet and keeps the two callbacks.
  using MakeConnector = std::function<std::shared_ptr<AcpConnector>(
      const AcpAgentSpec &, AcpConnector::HealthReport, AcpConnector::TasksChanged)>;

  struct Health {
    ConnectorInfo::Status status = ConnectorInfo::Status::ok;
    std::optional<std::string> message;
    bool operator==(const Health &) const = default;
  };
  struct ReverseLinkInfo {
    std::string agentId;
    AcpHello::Capabilities capabilities;
  };

  static constexpr std::chrono::seconds listInterval{60};
  static constexpr std::chrono::seconds idleListInterval{600};
  static constexpr std::chrono::seconds tickInterval{5};

  static std::shared_ptr<AcpHub> make(Executor executor, std::shared_ptr<TaskStore> store,
                                      MakeConnector makeConnector, std::shared_ptr<Clock> clock);
  AcpHub(Executor executor, std::shared_ptr<TaskStore> store, MakeConnector makeConnector,
         std::shared_ptr<Clock> clock);

  // ---- supervision (AcpHub.cpp) -------------------------------------------------------------
  // Applies a discovery result: creates, updates, stops and forgets connectors.
  Awaitable<void> sync(std::vector<AcpAgentSpec> specs);
  // Stops the agents switched off and refreshes at once the lists of those switched on.
  Awaitable<void> applyEnabledState();
  // Hands the tasks of every visible, enabled agent to the store.
  Awaitable<void> reconcile();
  Awaitable<std::set<std::string>> runningAgentIds();
  // Stops the refresh loop and every connector; the hub stays usable.
  Awaitable<void> stop();
  // Ends every agent process; connectors stay.
  Awaitable<void> stopSubprocesses();
  // For good.
  Awaitable<void> shutdown();

  // ---- list refresh and health (AcpHubRefresh.cpp) ------------------------------------------
  // Starts the refresh loop once (not after shutdown).
  void startRefreshing();
  Awaitable<void> refreshLocalSessions();
  // Starts the due list refreshes of this tick and waits for all of them.
  Awaitable<void> refreshLists(WallTime now);

  // ---- reverse links (AcpHubReverse.cpp) ----------------------------------------------------
  // The reverse server's calls, each with the connection's link id. A hello is judged and, once
  // accepted, attached to the connector of the agent it names; the reply is {"accepted": true}
  // or {"accepted": false, "reason": …}. A malformed hello throws JSONRPCError.
  Awaitable<JSONValue> acceptReverse(UUID link, JSONValue hello, std::shared_ptr<JSONRPCPeer> peer,
                                     std::function<void()> close);
  // Throws "请先发 _kestro/hello" for a link not (or no longer) accepted.
  Awaitable<JSONValue> reverseRequest(UUID link, std::string method, JSONValue params);
  Awaitable<void> reverseNotification(UUID link, std::string method, JSONValue params);
  // The connection has ended (it is closed already).
  Awaitable<void> reverseClosed(UUID link);
  bool hasReverseLink(const UUID &link) const { return reverseLinks_.contains(link); }

  // ---- TaskConnector, MultiAgentConnector, MessageReader ------------------------------------
  ConnectorKind kind() const override { return ConnectorKind::acp; }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  Awaitable<void> checkAvailable(std::string connectorId) override;
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

protected:
  // On the agent the request's `connectorId` names; refused without one.
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override;
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override;

public:
  // ---- inspection ---------------------------------------------------------------------------
  std::shared_ptr<AcpConnector> connectorFor(const std::string &agentId) const;
  std::optional<Health> health(const std::string &agentId) const;
  bool isHidden(const std::string &agentId) const { return unverified_.contains(agentId); }
  bool isVerified(const std::string &agentId) const { return verified_.contains(agentId); }
  std::optional<WallTime> lastListRefresh(const std::string &agentId) const;
  bool isRefreshing() const { return static_cast<bool>(refreshTask_); }

private:
  std::shared_ptr<AcpConnector> connector(const std::string &agentId) const;
  std::shared_ptr<AcpConnector> connectorForTask(const std::string &taskId) const;
  bool canStartTask(const AcpAgentSpec &spec) const;
  void create(const AcpAgentSpec &spec);
  void forget(const std::string &agentId);
  bool writeEntries();
  bool isEnabled(const std::string &agentId) const;
  // The connectors of visible, enabled agents, copied.
  std::vector<std::pair<std::string, std::shared_ptr<AcpConnector>>> activeConnectors() const;
  Awaitable<void> reportHealth(std::string agentId, UUID token, ConnectorInfo::Status status,
                               std::optional<std::string> message, bool handshakeFailed);
  // The refusal reply of a hello.
  static JSONValue refuseHello(const std::string &reason);
  static Awaitable<void> refreshLoop(std::weak_ptr<AcpHub> weak, std::shared_ptr<Clock> clock);

  Executor executor_;
  std::shared_ptr<TaskStore> store_;
  MakeConnector makeConnector_;
  std::shared_ptr<Clock> clock_;
  TaskScope tasks_;

  std::map<std::string, std::shared_ptr<AcpConnector>> connectors_;
  std::map<std::string, UUID> tokens_;
  std::map<std::string, AcpAgentSpec> specs_;
  std::map<std::string, Health> health_;
  std::set<std::string> verified_;
  std::set<std::string> unverified_;
  std::map<std::string, WallTime> lastListRefresh_;
  TaskHandle refreshTask_;
  std::int64_t reconcileGeneration_ = 0;
  std::map<UUID, ReverseLinkInfo> reverseLinks_;
  std::set<std::string> lastEnabled_;
  bool isShutDown_ = false;
};

} // namespace kestro::acp
