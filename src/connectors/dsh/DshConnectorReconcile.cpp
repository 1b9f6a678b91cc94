// The connector's picture of the harness sessions and its health: the disk scan, the complete
// `dsh` list handed to the task store, phone-started sessions the harness has deleted, and the
// health report on change.

#include "connectors/dsh/DshConnector.hpp"

#include "connector_kit/store/SessionFormatting.hpp"

namespace kestro::dsh {

Awaitable<void> DshConnector::scanDisk() {
  auto self = shared_from_this();
  auto scanner = scanner_;
  auto summaries = co_await scanner->scan();
  std::map<std::string, DshSessionSummary> byId;
  for (auto &summary : summaries) {
    // Newest first: the first summary of an id wins.
    byId.emplace(summary.sessionId, std::move(summary));
  }
  scanned_ = std::move(byId);
  hasBaseline_ = true;
}

Awaitable<void> DshConnector::reconcile() {
  auto self = shared_from_this();
  if (!hasBaseline_ || !loop_ || isShutDown_) {
    co_return;
  }
  const std::int64_t generation = ++reconcileGeneration_;
  const WallTime current = now();

  std::vector<DshSessionFacts> base;
  if (web()) {
    base = liveSessions_->facts();
  } else {
    if (!scanned_) {
      co_return;
    }
    for (const auto &[id, summary] : *scanned_) {
      base.push_back(DshSessionFacts::fromScanned(summary, current));
    }
  }
  const bool controllable = web().has_value() || installation_().has_value();

  auto side = acp_;
  auto acpTasks = co_await side->staticTasks();
  const bool forgot = co_await forgetDeletedAcpSessions(acpTasks, base);
  if (forgot) {
    acpTasks = co_await side->staticTasks();
  }
  auto records =
      DshTaskMapping::merged(base, acpTasks, liveSessions_->states(), controllable, current);
  const std::string agentId = store_->identity().agentId;

  // A newer pass started meanwhile, or the connector stopped: this pass's list is stale.
  if (reconcileGeneration_ != generation || !hasBaseline_ || !loop_) {
    co_return;
  }
  store_->reconcile(TaskSource::dsh, records, SessionFormatting::projects(records, agentId));
}

Awaitable<bool> DshConnector::forgetDeletedAcpSessions(std::vector<TaskRecord> acpTasks,
                                                       std::vector<DshSessionFacts> base) {
  auto self = shared_from_this();
  std::set<std::string> inBase;
  for (const auto &facts : base) {
    inBase.insert(facts.sessionId);
  }
  std::vector<std::string> missing;
  for (const auto &record : acpTasks) {
    auto id = DshTaskMapping::sessionId(record.id);
    if (id && !inBase.contains(*id)) {
      missing.push_back(*id);
    }
  }
  auto side = acp_;
  if (missing.empty()) {
    co_await side->noteSeen(inBase);
    co_return false;
  }
  const auto directory = paths_.sessionsDirectory();
  const WallTime started = now();
  auto tree = sessionTree_;
  auto onDisk = co_await tree(directory);
  if (!onDisk) {
    co_return false;
  }
  std::set<std::string> present = std::move(*onDisk);
  present.insert(inBase.begin(), inBase.end());
  const bool forgot = co_await side->forgetDeleted(std::move(present), WallTime::min(), started);
  co_return forgot;
}

Awaitable<void> DshConnector::acpHealthChanged(ConnectorInfo::Status status,
                                               std::optional<std::string> message) {
  auto self = shared_from_this();
  if (status == ConnectorInfo::Status::ok) {
    acpHealth_.reset();
  } else {
    acpHealth_ = HealthReport{status, std::move(message)};
  }
  co_await updateHealth();
}

Awaitable<void> DshConnector::updateHealth() {
  auto self = shared_from_this();
  HealthReport chosen;
  const bool installed = installation_().has_value();
  if (webLink_->authProblem()) {
    chosen = {ConnectorInfo::Status::degraded, webLink_->authProblem()};
  } else if (acpHealth_) {
    chosen = *acpHealth_;
  } else if (!installed && web()) {
    chosen = {ConnectorInfo::Status::degraded,
              "没找到 dsh 可执行文件：电脑上的会话能看能续聊，但不能从手机新建任务"};
  } else if (!installed) {
    chosen = {ConnectorInfo::Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"};
  }
  if (lastHealth_ == chosen) {
    co_return;
  }
  lastHealth_ = chosen;
  if (onHealth_) {
    co_await onHealth_(chosen.status, chosen.message);
  }
}

} // namespace kestro::dsh
