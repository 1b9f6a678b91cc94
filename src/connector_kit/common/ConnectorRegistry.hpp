#pragma once

// The host's one catalogue of connector kinds: for each built-in kind its descriptor, latest
// install probe, the user's switch and the models its connector reported; for kind acp the
// discovered ACP agents, each with its own switch. It builds the snapshot's connector list and
// answers the quick questions of the host, the task store, the dispatcher and the connectors.
//
// A plain object, not a serialised one: every member is synchronous and may be called from any
// thread. One lock guards the mutable state; probes, model cleaning, sorting and the building
// of `ConnectorInfo` records run outside it.
//
// Building it probes nothing: the probes look programs up on PATH and may take a while, and the
// daemon builds its registry before it serves. The first probe runs once, on the first thread
// that needs an answer (`probeOnce`, or any member that reads what the probes found); a thread
// that needs one while another probes waits for it. The daemon runs it on its pool.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/ConnectorRef.hpp"

namespace kestro {

// Whether the phone may switch automatic approval on for tasks of this kind (codex, claude).
bool supportsAutoApprove(ConnectorKind kind);
// Whether connectors of this kind take images with a prompt (codex, claude, acp).
bool acceptsImages(ConnectorKind kind);

// The install and health state of one built-in kind.
struct ConnectorProbe {
  bool available = false;
  ConnectorInfo::Status status = ConnectorInfo::Status::ok;
  std::optional<std::string> lastError{};
  bool canStartTask = false;

  bool operator==(const ConnectorProbe &) const = default;
};

// One built-in kind of the catalogue.
struct ConnectorDescriptor {
  ConnectorKind kind = ConnectorKind::codex;
  std::string displayName{};
  // The switch while the user has never set it.
  bool defaultEnabled = true;
  // Listed in the snapshot even when the probe says it is not installed.
  bool reportsWhenUnavailable = false;
  // Inspects the computer; safe to call from any thread, may be slow, never called under the
  // registry's lock.
  std::function<ConnectorProbe()> probe{};

  // One descriptor per kind except acp, in declaration order, named by the raw value, on by
  // default, always reported, with a probe that answers available, ok and able to start.
  static std::vector<ConnectorDescriptor> placeholders();
};

class ConnectorRegistry {
public:
  // One discovered ACP agent.
  struct AcpEntry {
    std::string id{};
    std::string displayName{};
    bool defaultEnabled = true;
    bool canStartTask = true;
    ConnectorInfo::Status status = ConnectorInfo::Status::ok;
    std::optional<std::string> lastError{};

    bool operator==(const AcpEntry &) const = default;
  };

  static constexpr std::size_t displayNameLimit = 40;
  static constexpr std::size_t lastErrorLimit = 200;
  // The most connectors one host reports (built-in kinds and ACP agents together).
  static constexpr std::size_t acpCapacityBase = AgentInfo::maxConnectors;

  // Keeps the first descriptor of each kind and sets each switch from `enabled` or the default;
  // the probes run later (above). Saved switches of kinds without a descriptor are ignored;
  // `acpEnabled` is kept as given.
  ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors,
                    const std::map<ConnectorKind, bool> &enabled,
                    std::map<std::string, bool> acpEnabled);

  ConnectorRegistry(const ConnectorRegistry &) = delete;
  ConnectorRegistry &operator=(const ConnectorRegistry &) = delete;

  // The descriptors' kinds in catalogue order.
  const std::vector<ConnectorKind> &kinds() const { return kinds_; }
  // acp: always true (ACP agents are switched one by one); other kinds: their switch, false
  // without a descriptor.
  bool isEnabled(ConnectorKind kind) const;
  // acp: at least one ACP entry; other kinds: the probe says installed. Waits for the first
  // probe.
  bool isAvailable(ConnectorKind kind) const;
  // The built-in kinds switched on.
  std::set<ConnectorKind> enabledKinds() const;
  // Stores the switch of a kind with a descriptor when it differs; true when it changed.
  bool setEnabled(bool enabled, ConnectorKind kind);
  // Runs every probe again (outside the lock) and replaces every stored probe, unless a refresh
  // begun after this one has already done so: two that overlap end with the newer one's view.
  // It counts as the first probe when it ends first.
  void refresh();
  // Runs the first probe unless it has run; waits when another thread is running it.
  void probeOnce() const;
  // Whether the first probe (or a refresh) has stored what it found.
  bool hasProbed() const;
  // A running connector's health report; ignored for kinds not installed. True when it changed
  // anything. Waits for the first probe.
  bool reportRuntime(ConnectorInfo::Status status, std::optional<std::string> lastError,
                     ConnectorKind kind);
  // A problem of the host's own side of an installed kind (its hook files cannot be written,
  // say), kept across probes: the kind reads as degraded with this text while its probe is ok.
  // None clears it. True when it changed.
  bool setHostProblem(std::optional<std::string> problem, ConnectorKind kind);
  // Stores the cleaned model list of a kind; true when the stored list changed.
  bool setModels(const std::optional<std::vector<ModelOption>> &models, ConnectorKind kind);
  std::optional<std::vector<ModelOption>> models(ConnectorKind kind) const;
  // Valid ids only, first of each id, efforts cleaned, names trimmed and cut, at most 24;
  // absent when nothing is left.
  static std::optional<std::vector<ModelOption>>
  sanitized(const std::optional<std::vector<ModelOption>> &models);

  // The ACP agents a host may list beside its built-in kinds (never below 0).
  std::size_t acpCapacity() const;
  // Sorts by display name as people expect (numbers by value, case weighing less than
  // letters; equal names by id), keeps `acpCapacity()` and stores; true when the list changed.
  bool setAcpEntries(std::vector<AcpEntry> entries);
  std::vector<std::string> acpIds() const;
  std::optional<std::string> acpDisplayName(std::string_view id) const;
  // The override when set, else the entry's default; false for an id without entry.
  bool isAcpEnabled(std::string_view id) const;
  // Stores the switch of a discovered agent when it differs; true when it changed.
  bool setAcpEnabled(bool enabled, std::string_view id);
  // The saved ACP switches, agents no longer discovered included.
  std::map<std::string, bool> acpEnabledOverrides() const;

  // Counts the changes of what isEnabled and isAcpEnabled answer (switches, and the ACP agents
  // with their defaults): equal counts mean equal answers.
  std::uint64_t switchesRevision() const { return switchesRevision_.load(); }

  // The snapshot's connector list: the built-in kinds that are installed or reported anyway,
  // in catalogue order, then the ACP agents in stored order. Waits for the first probe.
  std::vector<ConnectorInfo>
  connectors(const std::map<ConnectorRef, std::int64_t> &taskCounts) const;

private:
  // Runs every probe and stores the answers unless a later run has stored its own.
  void probeAndStore() const;
  // With the lock held: returns once a probe has stored, running the first one here when no
  // thread runs it yet (the lock is let go meanwhile).
  void awaitProbes(std::unique_lock<std::mutex> &guard) const;

  mutable std::mutex lock_;
  std::vector<ConnectorDescriptor> descriptors_;
  std::vector<ConnectorKind> kinds_;
  // What the probes found, filled in by whichever thread probes first.
  mutable std::map<ConnectorKind, ConnectorProbe> probes_;
  mutable std::uint64_t refreshesBegun_ = 0;
  mutable std::uint64_t newestRefreshStored_ = 0;
  mutable bool probed_ = false;
  mutable bool firstProbeRunning_ = false;
  mutable std::condition_variable probedSignal_;
  std::map<ConnectorKind, std::string> hostProblems_;
  std::map<ConnectorKind, bool> enabled_;
  std::vector<AcpEntry> acpEntries_;
  std::map<ConnectorKind, std::vector<ModelOption>> models_;
  std::map<std::string, bool, std::less<>> acpEnabled_;
  std::atomic<std::uint64_t> switchesRevision_{0};
};

} // namespace kestro
