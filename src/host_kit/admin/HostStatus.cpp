/*
 * Converts the daemon's status and its connector lines to JSON and back, and tells when a change
 * of status calls for a fresh phone list. The writers put each field under its own key; the
 * readers insist on the core keys and make do without the others, so the two halves must be kept
 * in step.
 */
#include "host_kit/admin/HostStatus.hpp"

namespace kestro {

// The id decides, not the kind: a line with connectorId "x" gives "acp:x" whatever its kind, and
// one without an id gives its kind, such as "codex".
std::string ConnectorStatus::key() const { return connectorId ? "acp:" + *connectorId : kind; }

Json ConnectorStatus::toJSON() const {
  return JSONObjectWriter()
      .set("kind", kind)
      .set("connectorId", connectorId)
      .set("name", name)
      .set("available", available)
      .set("enabled", enabled)
      .set("summary", summary)
      .set("health", health)
      .set("taskCount", taskCount)
      .take();
}

ConnectorStatus ConnectorStatus::fromJSON(const JSONReader &in) {
  ConnectorStatus status;
  status.kind = in.required<std::string>("kind");
  status.connectorId = in.optional<std::string>("connectorId");
  status.name = in.required<std::string>("name");
  status.available = in.required<bool>("available");
  status.enabled = in.required<bool>("enabled");
  status.summary = in.required<std::string>("summary");
  status.health = in.optional<std::string>("health");
  status.taskCount = in.optional<std::int64_t>("taskCount");
  return status;
}

Json HostStatus::toJSON() const {
  return JSONObjectWriter()
      .set("version", version)
      .set("ready", ready)
      .set("paired", paired)
      .set("connection", connection)
      .set("summary", summary)
      .set("lastError", lastError)
      .set("connectors", connectors)
      .set("phones", phones)
      .set("runningTasks", runningTasks)
      .set("pendingCount", pendingCount)
      .set("terminalSessions", terminalSessions)
      .set("pairingStage", pairingStage)
      .set("agentId", agentId)
      .set("keyFingerprint", keyFingerprint)
      .set("relayURL", relayURL)
      .set("relayLocked", relayLocked)
      .set("codexServer", codexServer)
      .take();
}

HostStatus HostStatus::fromJSON(const JSONReader &in) {
  HostStatus status;
  // Stays empty for a daemon that names no version; the command line then speaks of an old version
  // and, as empty differs from its own, `up` replaces that daemon.
  status.version = in.optional<std::string>("version").value_or("");
  // True by default, so a daemon that sends no such key is not shown as still starting.
  status.ready = in.optional<bool>("ready").value_or(true);
  status.paired = in.required<bool>("paired");
  status.connection = in.required<std::string>("connection");
  status.summary = in.required<std::string>("summary");
  status.lastError = in.optional<std::string>("lastError");
  status.connectors = in.required<std::vector<ConnectorStatus>>("connectors");
  status.phones = in.required<std::int64_t>("phones");
  status.runningTasks = in.optional<std::int64_t>("runningTasks").value_or(0);
  status.pendingCount = in.optional<std::int64_t>("pendingCount").value_or(0);
  status.terminalSessions = in.optional<std::int64_t>("terminalSessions").value_or(0);
  status.pairingStage = in.required<std::string>("pairingStage");
  status.agentId = in.optional<std::string>("agentId");
  status.keyFingerprint = in.optional<std::string>("keyFingerprint");
  status.relayURL = in.optional<std::string>("relayURL").value_or("");
  status.relayLocked = in.optional<bool>("relayLocked").value_or(false);
  status.codexServer = in.optional<std::string>("codexServer");
  return status;
}

// Compares just these three fields. Going from one phone and "awaitingClaim" to one phone and
// "claimed" gives true; a change in runningTasks alone gives false.
bool phoneListMayDiffer(const HostStatus &before, const HostStatus &after) {
  return before.paired != after.paired || before.phones != after.phones ||
         before.pairingStage != after.pairingStage;
}

} // namespace kestro
