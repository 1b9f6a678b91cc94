// Admission of reverse links: a hello is checked (version, a repeat on the same connection,
// the hub's shutdown, a known agent, the registry's capacity, the user's switch), attached to the
// agent's connector, and checked again after that wait, since a discovery, a switch or the end
// of the connection may have come in between. Later messages of the link are routed to the
// connector; the end of the connection detaches it.

#include "connectors/acp/AcpHub.hpp"
#include "connectors/acp/AcpReverseServer.hpp"

namespace kestro::acp {

namespace {

JSONRPCError helloFirst() {
  return JSONRPCError(JSONRPCError::invalidParams, "请先发 _kestro/hello");
}

} // namespace

JSONValue AcpHub::refuseHello(const std::string &reason) {
  return JSONValue::object({{"accepted", false}, {"reason", reason}});
}

Awaitable<JSONValue> AcpHub::acceptReverse(UUID link, JSONValue params,
                                           std::shared_ptr<JSONRPCPeer> peer,
                                           std::function<void()> close) {
  auto self = shared_from_this();
  std::optional<AcpHello> hello = AcpHello::fromParams(params);
  if (!hello) {
    throw JSONRPCError(JSONRPCError::invalidParams, "_kestro/hello 缺少 id 或 version");
  }
  if (hello->version != AcpReverseServer::extensionVersion) {
    co_return refuseHello("Kestro 只支持扩展版本 " +
                          std::to_string(AcpReverseServer::extensionVersion));
  }
  if (self->reverseLinks_.contains(link)) {
    co_return refuseHello("这条连接已经握过手了");
  }
  if (self->isShutDown_) {
    co_return refuseHello("Kestro 正在退出");
  }
  const std::string agentId = hello->id;
  auto found = self->connectors_.find(agentId);
  if (found == self->connectors_.end()) {
    co_return refuseHello("Kestro 没有发现 id 为 " + agentId +
                          " 的 agent（清单放进 ~/.kestro/agents/ 了吗？）");
  }
  const std::shared_ptr<AcpConnector> connector = found->second;
  // The agent answers for itself: a hidden agent becomes visible again.
  self->verified_.insert(agentId);
  bool changed = false;
  if (self->unverified_.erase(agentId) > 0) {
    changed = self->writeEntries();
  }
  auto registry = self->store_->connectors();
  const std::vector<std::string> listed =
      registry ? registry->acpIds() : std::vector<std::string>{};
  if (std::find(listed.begin(), listed.end(), agentId) == listed.end()) {
    if (changed) {
      self->store_->broadcastSnapshot();
    }
    const std::size_t capacity = registry ? registry->acpCapacity() : 0;
    co_return refuseHello("Kestro 最多同时接入 " + std::to_string(capacity) +
                          " 个 ACP agent，这个没排上");
  }
  if (!self->isEnabled(agentId)) {
    if (changed) {
      self->store_->broadcastSnapshot();
    }
    co_return refuseHello("用户在 Kestro 里停用了这个 agent");
  }
  self->reverseLinks_[link] = ReverseLinkInfo{agentId, hello->capabilities};
  changed = self->writeEntries() || changed;

  connector->attachReverse(link, AcpConnector::ReverseLink{peer, hello->capabilities, close});
  // Attaching is synchronous here, but the snapshot below lets other work run; the checks
  // guard against what may have happened meanwhile all the same.
  auto current = self->connectors_.find(agentId);
  if (self->reverseLinks_.contains(link) && current != self->connectors_.end() &&
      current->second == connector && self->isEnabled(agentId)) {
    if (changed) {
      self->store_->broadcastSnapshot();
    }
    co_return JSONValue::object({{"accepted", true}});
  }
  self->reverseLinks_.erase(link);
  const bool released = co_await connector->releaseReverse(link);
  if (released) {
    co_await self->reconcile();
  }
  if (close) {
    close();
  }
  changed = self->writeEntries() || changed;
  if (changed) {
    self->store_->broadcastSnapshot();
  }
  co_return refuseHello("这个 agent 已被停用或移除");
}

Awaitable<JSONValue> AcpHub::reverseRequest(UUID link, std::string method, JSONValue params) {
  auto self = shared_from_this();
  auto info = self->reverseLinks_.find(link);
  if (info == self->reverseLinks_.end()) {
    throw helloFirst();
  }
  auto found = self->connectors_.find(info->second.agentId);
  if (found == self->connectors_.end()) {
    throw helloFirst();
  }
  auto connector = found->second;
  JSONValue result =
      co_await connector->handleAgentRequest(std::move(method), std::move(params), link);
  co_return result;
}

Awaitable<void> AcpHub::reverseNotification(UUID link, std::string method, JSONValue params) {
  auto self = shared_from_this();
  auto info = self->reverseLinks_.find(link);
  if (info == self->reverseLinks_.end()) {
    co_return;
  }
  auto found = self->connectors_.find(info->second.agentId);
  if (found == self->connectors_.end()) {
    co_return;
  }
  auto connector = found->second;
  co_await connector->handleAgentNotification(std::move(method), std::move(params), link);
}

Awaitable<void> AcpHub::reverseClosed(UUID link) {
  auto self = shared_from_this();
  auto info = self->reverseLinks_.find(link);
  if (info == self->reverseLinks_.end()) {
    co_return;
  }
  const std::string agentId = info->second.agentId;
  self->reverseLinks_.erase(info);
  auto found = self->connectors_.find(agentId);
  if (found == self->connectors_.end()) {
    co_return;
  }
  auto connector = found->second;
  if (self->writeEntries()) {
    self->store_->broadcastSnapshot();
  }
  const bool released = co_await connector->releaseReverse(link);
  if (released) {
    co_await self->reconcile();
  }
}

} // namespace kestro::acp
