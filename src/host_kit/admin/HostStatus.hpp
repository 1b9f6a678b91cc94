#pragma once

// The daemon's status as the command line, the tray and the windows show it. Read leniently so
// that a client can talk to a daemon of another version: unknown keys are ignored and the
// fields added later decode with defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

// One connector line of the status.
struct ConnectorStatus {
  std::string kind;                       // "codex", "claude", …, "acp", "dsh"
  std::optional<std::string> connectorId; // present on an ACP agent's line
  std::string name;
  bool available = false;
  bool enabled = false;
  std::string summary;
  std::optional<std::string> health; // "ok", "degraded" or "error"
  std::optional<std::int64_t> taskCount;

  // The connector key a `setConnector` request takes: "acp:" and the connector id when there
  // is one, else the kind.
  std::string key() const;

  bool operator==(const ConnectorStatus &) const = default;
  Json toJSON() const;
  static ConnectorStatus fromJSON(const JSONReader &in);
};

struct HostStatus {
  std::string version; // missing: empty
  bool ready = true;   // missing: true
  bool paired = false;
  std::string connection; // "connected", "waitingForClaim", …
  std::string summary;
  std::optional<std::string> lastError;
  std::vector<ConnectorStatus> connectors;
  std::int64_t phones = 0;
  std::int64_t runningTasks = 0;     // missing: 0
  std::int64_t pendingCount = 0;     // missing: 0
  std::int64_t terminalSessions = 0; // missing: 0
  std::string pairingStage;          // "idle", "awaitingClaim" or "claimed"
  std::optional<std::string> agentId;
  std::optional<std::string> keyFingerprint;
  std::string relayURL;     // missing: empty
  bool relayLocked = false; // missing: false
  // The Codex app-server's line ("app-server：运行中", …); absent while Codex should not run or
  // has nothing to report.
  std::optional<std::string> codexServer;

  // Registered with the relay and showing the first offer, but no phone has claimed it yet: the
  // surfaces speak of waiting for the first phone and offer the code, not of a pairing.
  bool awaitingFirstPhone() const {
    return paired && phones == 0 && pairingStage == "awaitingClaim";
  }
  // A pairing a phone has joined.
  bool hasPairedPhone() const { return paired && !awaitingFirstPhone(); }

  bool operator==(const HostStatus &) const = default;
  Json toJSON() const;
  static HostStatus fromJSON(const JSONReader &in);
};

// Whether a phone list read while the daemon reported `before` may be out of date once it
// reports `after`: a pairing made or ended, another number of phones, or the pairing stage moved
// on. The last one matters for a phone that has just claimed the offer: its name opens only with
// the pair key, which arrives after the relay already lists the phone.
// What the console, the menu and the windows say while the first offer waits for its scan.
inline constexpr const char *awaitingFirstPhoneText = "还在等第一台手机扫码";

bool phoneListMayDiffer(const HostStatus &before, const HostStatus &after);

} // namespace kestro
