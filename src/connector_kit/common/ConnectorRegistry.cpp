/*
 * Keeps probe results, switches, model lists and ACP entries behind one lock and merges them into
 * the connector list on request. Probes run with the lock released: a ticket taken beforehand
 * decides whether their results may still be stored, and a condition variable wakes the threads
 * that wait for the first results. Setters compare before they write, so their boolean tells
 * whether anything changed. A changed switch or ACP list also raises a revision under the same
 * lock.
 */
#include "connector_kit/common/ConnectorRegistry.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "util/NameOrder.hpp"
#include "util/Text.hpp"

namespace kestro {

bool supportsAutoApprove(ConnectorKind kind) {
  return kind == ConnectorKind::codex || kind == ConnectorKind::claude;
}

bool acceptsImages(ConnectorKind kind) {
  return kind == ConnectorKind::codex || kind == ConnectorKind::claude ||
         kind == ConnectorKind::acp;
}

std::vector<ConnectorDescriptor> ConnectorDescriptor::placeholders() {
  std::vector<ConnectorDescriptor> out;
  for (ConnectorKind kind : allCases<ConnectorKind>()) {
    if (kind == ConnectorKind::acp) {
      continue;
    }
    out.push_back(ConnectorDescriptor{
        kind, std::string(toWire(kind)), true, true, [] {
          return ConnectorProbe{true, ConnectorInfo::Status::ok, std::nullopt, true};
        }});
  }
  return out;
}

namespace {

// Absent text stays absent instead of becoming an empty string.
std::optional<std::string> cut(const std::optional<std::string> &text, std::size_t limit) {
  if (!text) {
    return std::nullopt;
  }
  return text::prefix(*text, limit);
}

// A ref without an entry counts as 0, and a negative count is raised to 0, so a stored -3 is
// reported as 0.
std::int64_t countFor(const std::map<ConnectorRef, std::int64_t> &counts, const ConnectorRef &ref) {
  auto found = counts.find(ref);
  return found == counts.end() ? 0 : std::max<std::int64_t>(found->second, 0);
}

} // namespace

ConnectorRegistry::ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors,
                                     const std::map<ConnectorKind, bool> &enabled,
                                     std::map<std::string, bool> acpEnabled) {
  // Copied entry by entry because the member map has another type: its transparent comparator lets
  // find take a string_view without building a string.
  for (auto &[id, value] : acpEnabled) {
    acpEnabled_.emplace(id, value);
  }
  for (auto &descriptor : descriptors) {
    if (std::find(kinds_.begin(), kinds_.end(), descriptor.kind) != kinds_.end()) {
      continue;
    }
    // Each accepted kind enters both vectors in the same step, so they stay parallel. The kind is
    // copied before the descriptor is moved away.
    kinds_.push_back(descriptor.kind);
    descriptors_.push_back(std::move(descriptor));
  }
  for (const auto &descriptor : descriptors_) {
    auto saved = enabled.find(descriptor.kind);
    enabled_[descriptor.kind] = saved != enabled.end() ? saved->second : descriptor.defaultEnabled;
    // A default probe reads as unavailable. Members that answer from probes_ wait for probed_
    // first, so they do not report this placeholder as a finding.
    probes_[descriptor.kind] = ConnectorProbe{};
  }
}

void ConnectorRegistry::probeAndStore() const {
  std::uint64_t ticket = 0;
  {
    std::lock_guard guard(lock_);
    // Tickets number the runs by their start, not their end. If run 1 starts, then run 2 starts
    // and stores, run 1 finds 1 < 2 and drops its results.
    ticket = ++refreshesBegun_;
  }
  // Results gather in a local list, so a probe that throws halfway leaves the stored probes
  // untouched. A descriptor without a probe function yields an unavailable probe.
  std::vector<std::pair<ConnectorKind, ConnectorProbe>> fresh;
  for (const auto &descriptor : descriptors_) {
    fresh.emplace_back(descriptor.kind, descriptor.probe ? descriptor.probe() : ConnectorProbe{});
  }
  {
    std::lock_guard guard(lock_);
    // A refresh begun later saw the computer as it is now, perhaps after an install or removal.
    if (ticket < newestRefreshStored_) {
      // Leaving without a signal strands no waiter: the newer run has set probed_ and sends the
      // signal itself.
      return;
    }
    newestRefreshStored_ = ticket;
    for (auto &[kind, probe] : fresh) {
      probes_[kind] = std::move(probe);
    }
    probed_ = true;
  }
  probedSignal_.notify_all();
}

void ConnectorRegistry::awaitProbes(std::unique_lock<std::mutex> &guard) const {
  // The condition is tested again after each wake and after this thread's own run. That covers
  // spurious wakeups, a first probe that failed on another thread, and a refresh that stored its
  // results meanwhile.
  while (!probed_) {
    if (firstProbeRunning_) {
      probedSignal_.wait(guard);
      continue;
    }
    // Set while the lock is still held, so a second caller waits instead of probing too. It stays
    // true after a success, where probed_ ends the loop before it is looked at.
    firstProbeRunning_ = true;
    guard.unlock();
    try {
      probeAndStore();
    } catch (...) {
      // A probe that throws leaves the first probe to the next thread that asks.
      guard.lock();
      // Waiters must be woken here, or they would sleep on with nobody probing. The guard is
      // locked again even on this path, so the caller gets it back as it gave it.
      firstProbeRunning_ = false;
      probedSignal_.notify_all();
      throw;
    }
    guard.lock();
  }
}

void ConnectorRegistry::probeOnce() const {
  std::unique_lock guard(lock_);
  awaitProbes(guard);
}

bool ConnectorRegistry::hasProbed() const {
  std::lock_guard guard(lock_);
  return probed_;
}

bool ConnectorRegistry::isEnabled(ConnectorKind kind) const {
  if (kind == ConnectorKind::acp) {
    return true;
  }
  std::lock_guard guard(lock_);
  auto found = enabled_.find(kind);
  return found != enabled_.end() && found->second;
}

bool ConnectorRegistry::isAvailable(ConnectorKind kind) const {
  std::unique_lock guard(lock_);
  // The ACP answer comes from the stored entries and needs no probe, so this branch returns
  // without waiting.
  if (kind == ConnectorKind::acp) {
    return !acpEntries_.empty();
  }
  awaitProbes(guard);
  auto found = probes_.find(kind);
  return found != probes_.end() && found->second.available;
}

std::set<ConnectorKind> ConnectorRegistry::enabledKinds() const {
  std::lock_guard guard(lock_);
  std::set<ConnectorKind> out;
  for (const auto &[kind, on] : enabled_) {
    if (on) {
      out.insert(kind);
    }
  }
  return out;
}

bool ConnectorRegistry::setEnabled(bool enabled, ConnectorKind kind) {
  std::lock_guard guard(lock_);
  auto found = enabled_.find(kind);
  // A kind without a descriptor has no entry here, so it is turned down instead of gaining a
  // switch.
  if (found == enabled_.end() || found->second == enabled) {
    return false;
  }
  found->second = enabled;
  ++switchesRevision_;
  return true;
}

void ConnectorRegistry::refresh() { probeAndStore(); }

bool ConnectorRegistry::reportRuntime(ConnectorInfo::Status status,
                                      std::optional<std::string> lastError, ConnectorKind kind) {
  std::unique_lock guard(lock_);
  awaitProbes(guard);
  auto found = probes_.find(kind);
  if (found == probes_.end() || !found->second.available) {
    return false;
  }
  if (found->second.status == status && found->second.lastError == lastError) {
    return false;
  }
  // Only status and error follow the report; canStartTask stays as probed. The next refresh that
  // stores its results replaces all of it.
  found->second = ConnectorProbe{true, status, std::move(lastError), found->second.canStartTask};
  return true;
}

bool ConnectorRegistry::setHostProblem(std::optional<std::string> problem, ConnectorKind kind) {
  std::lock_guard guard(lock_);
  auto found = hostProblems_.find(kind);
  // No check of the kind happens here. The text is kept even while the kind is not installed, and
  // `connectors` decides at reading time whether it applies.
  if (!problem) {
    if (found == hostProblems_.end()) {
      return false;
    }
    hostProblems_.erase(found);
    return true;
  }
  if (found != hostProblems_.end() && found->second == *problem) {
    return false;
  }
  hostProblems_[kind] = std::move(*problem);
  return true;
}

std::optional<std::vector<ModelOption>>
ConnectorRegistry::sanitized(const std::optional<std::vector<ModelOption>> &models) {
  std::vector<ModelOption> kept;
  std::set<std::string> seen;
  for (const auto &option : models.value_or(std::vector<ModelOption>{})) {
    // Validity is tested first, so an invalid id does not enter the set. The insert reports false
    // for an id already seen, which drops the later duplicate.
    if (!ModelOption::isValidId(option.id) || !seen.insert(option.id).second) {
      continue;
    }
    std::vector<std::string> efforts;
    for (const auto &effort : option.efforts.value_or(std::vector<std::string>{})) {
      if (ModelOption::isValidEffort(effort) &&
          std::find(efforts.begin(), efforts.end(), effort) == efforts.end()) {
        efforts.push_back(effort);
      }
    }
    // The cut comes before the default effort is checked, so a default that falls beyond the limit
    // is dropped and cannot name an effort missing from the list.
    if (efforts.size() > ModelOption::maxEfforts) {
      efforts.resize(ModelOption::maxEfforts);
    }
    std::string name = text::trimmed(option.displayName);
    // A name that is blank after trimming falls back to the id, so an option does not end up
    // nameless.
    if (name.empty()) {
      name = option.id;
    }
    ModelOption clean;
    clean.id = option.id;
    clean.displayName = text::prefix(name, ModelOption::displayNameLimit);
    if (option.defaultEffort &&
        std::find(efforts.begin(), efforts.end(), *option.defaultEffort) != efforts.end()) {
      clean.defaultEffort = option.defaultEffort;
    }
    if (!efforts.empty()) {
      clean.efforts = std::move(efforts);
    }
    kept.push_back(std::move(clean));
  }
  // Absent, empty and wholly invalid input all end here as nullopt, which setModels takes as an
  // order to clear the stored list.
  if (kept.empty()) {
    return std::nullopt;
  }
  if (kept.size() > ModelOption::maxModels) {
    kept.resize(ModelOption::maxModels);
  }
  return kept;
}

bool ConnectorRegistry::setModels(const std::optional<std::vector<ModelOption>> &models,
                                  ConnectorKind kind) {
  // Cleaning comes before the comparison, so a list that differs from the stored one only by, say,
  // a repeated id counts as unchanged. It touches no member and needs no lock.
  auto clean = sanitized(models);
  std::lock_guard guard(lock_);
  auto stored = models_.find(kind);
  if (!clean) {
    if (stored == models_.end()) {
      return false;
    }
    models_.erase(stored);
    return true;
  }
  if (stored != models_.end() && stored->second == *clean) {
    return false;
  }
  models_[kind] = std::move(*clean);
  return true;
}

std::optional<std::vector<ModelOption>> ConnectorRegistry::models(ConnectorKind kind) const {
  std::lock_guard guard(lock_);
  auto found = models_.find(kind);
  if (found == models_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::size_t ConnectorRegistry::acpCapacity() const {
  // The sizes are unsigned, so the comparison must come first: with more descriptors than the
  // base, the subtraction would wrap to a huge number instead of giving 0.
  return descriptors_.size() >= acpCapacityBase ? 0 : acpCapacityBase - descriptors_.size();
}

bool ConnectorRegistry::setAcpEntries(std::vector<AcpEntry> entries) {
  // Sorting before the cut lets names, not discovery order, decide which agents stay. With room
  // for two, agents C, A, B are sorted to A, B, C and C is dropped.
  std::stable_sort(entries.begin(), entries.end(), [&](const AcpEntry &a, const AcpEntry &b) {
    int order = text::compareDisplayNames(a.displayName, b.displayName);
    if (order != 0) {
      return order < 0;
    }
    return a.id < b.id;
  });
  // The capacity can be read without the lock because the descriptors do not change after
  // construction.
  if (entries.size() > acpCapacity()) {
    entries.resize(acpCapacity());
  }
  std::lock_guard guard(lock_);
  // Whole entries are compared, so a new status or error text alone also replaces the list and
  // raises the revision.
  if (entries == acpEntries_) {
    return false;
  }
  acpEntries_ = std::move(entries);
  ++switchesRevision_;
  return true;
}

std::vector<std::string> ConnectorRegistry::acpIds() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  for (const auto &entry : acpEntries_) {
    ids.push_back(entry.id);
  }
  return ids;
}

std::optional<std::string> ConnectorRegistry::acpDisplayName(std::string_view id) const {
  std::lock_guard guard(lock_);
  for (const auto &entry : acpEntries_) {
    if (entry.id == id) {
      return entry.displayName;
    }
  }
  return std::nullopt;
}

bool ConnectorRegistry::isAcpEnabled(std::string_view id) const {
  std::lock_guard guard(lock_);
  for (const auto &entry : acpEntries_) {
    if (entry.id == id) {
      // An override is consulted only once the entry is found, so a saved switch for an agent no
      // longer discovered does not make it enabled.
      auto override = acpEnabled_.find(id);
      return override != acpEnabled_.end() ? override->second : entry.defaultEnabled;
    }
  }
  return false;
}

bool ConnectorRegistry::setAcpEnabled(bool enabled, std::string_view id) {
  std::lock_guard guard(lock_);
  for (const auto &entry : acpEntries_) {
    if (entry.id != id) {
      continue;
    }
    auto override = acpEnabled_.find(id);
    bool current = override != acpEnabled_.end() ? override->second : entry.defaultEnabled;
    // The comparison is with the effective answer, not the stored override. Switching on an agent
    // whose default is already on therefore stores nothing, and it keeps following its default.
    if (current == enabled) {
      return false;
    }
    acpEnabled_[std::string(id)] = enabled;
    ++switchesRevision_;
    return true;
  }
  return false;
}

std::map<std::string, bool> ConnectorRegistry::acpEnabledOverrides() const {
  std::lock_guard guard(lock_);
  return {acpEnabled_.begin(), acpEnabled_.end()};
}

std::vector<ConnectorInfo>
ConnectorRegistry::connectors(const std::map<ConnectorRef, std::int64_t> &taskCounts) const {
  std::map<ConnectorKind, ConnectorProbe> probes;
  std::map<ConnectorKind, bool> enabled;
  std::vector<AcpEntry> acpEntries;
  std::map<std::string, bool, std::less<>> acpEnabled;
  std::map<ConnectorKind, std::vector<ModelOption>> models;
  std::map<ConnectorKind, std::string> hostProblems;
  {
    // All sources are copied under one hold of the lock, so the list describes a single moment
    // even if setters run while it is being built.
    std::unique_lock guard(lock_);
    awaitProbes(guard);
    probes = probes_;
    hostProblems = hostProblems_;
    enabled = enabled_;
    acpEntries = acpEntries_;
    acpEnabled = acpEnabled_;
    models = models_;
  }
  std::vector<ConnectorInfo> out;
  for (const auto &descriptor : descriptors_) {
    const ConnectorProbe &probe = probes[descriptor.kind];
    if (!probe.available && !descriptor.reportsWhenUnavailable) {
      continue;
    }
    ConnectorInfo info;
    info.kind = descriptor.kind;
    info.displayName = text::prefix(descriptor.displayName, displayNameLimit);
    info.available = probe.available;
    info.enabled = enabled[descriptor.kind];
    info.status = probe.status;
    info.taskCount = countFor(taskCounts, ConnectorRef(descriptor.kind));
    info.lastError = cut(probe.lastError, lastErrorLimit);
    // The host's problem shows only over an available, ok probe, so a failure the probe or the
    // connector reported itself is not overwritten.
    if (auto problem = hostProblems.find(descriptor.kind);
        problem != hostProblems.end() && probe.available &&
        probe.status == ConnectorInfo::Status::ok) {
      info.status = ConnectorInfo::Status::degraded;
      info.lastError = cut(problem->second, lastErrorLimit);
    }
    if (!probe.canStartTask) {
      info.canStartTask = false;
    }
    // A kind listed although it is not installed carries no models or abilities, even if a model
    // list is still stored for it.
    if (probe.available) {
      if (auto found = models.find(descriptor.kind); found != models.end()) {
        info.models = found->second;
      }
      if (supportsAutoApprove(descriptor.kind)) {
        info.canAutoApprove = true;
      }
      if (descriptor.kind == ConnectorKind::codex || descriptor.kind == ConnectorKind::claude) {
        info.canDeleteTasks = true;
      }
    }
    out.push_back(std::move(info));
  }
  // setAcpEntries has already cut this list to the room left beside the descriptors, so no limit
  // is applied here.
  for (const auto &entry : acpEntries) {
    ConnectorInfo info;
    info.kind = ConnectorKind::acp;
    info.connectorId = entry.id;
    info.displayName = text::prefix(entry.displayName, displayNameLimit);
    info.available = true;
    auto override = acpEnabled.find(entry.id);
    info.enabled = override != acpEnabled.end() ? override->second : entry.defaultEnabled;
    info.status = entry.status;
    info.taskCount = countFor(taskCounts, ConnectorRef::acp(entry.id));
    info.lastError = cut(entry.lastError, lastErrorLimit);
    if (!entry.canStartTask) {
      info.canStartTask = false;
    }
    out.push_back(std::move(info));
  }
  return out;
}

} // namespace kestro
