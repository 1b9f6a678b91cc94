/*
 * Defines the hashing, JSON writing and JSON reading of four records that nest: an agent holds
 * connectors, and a connector may hold model options. Each record lists its fields once for the
 * `RecordFields` templates, and its hash and JSON functions pass straight to them. Reading takes
 * two steps: the template settles presence and type, then `fromJSON` checks ranges, uniqueness and
 * rules between fields, naming the broken field through `in.fail`. Those rules run only on
 * reading; hashing and writing take a record as it stands.
 */
#include "protocol/records/AgentInfo.hpp"

#include <set>

#include "protocol/codec/RecordFields.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// Decoding fails on an optional flag that writers only ever set to true.
void requireTrueIfPresent(const JSONReader &in, const std::optional<bool> &flag,
                          const std::string &key) {
  // An empty optional does not equal `false`, so an absent flag passes and only a present `false`
  // fails. Testing `!flag` instead would reject absence.
  if (flag == false) {
    in.fail(key, key + " is only written as true");
  }
}

// A set drops repeats, so the sizes differ when a value occurs twice: "low", "low", "high" gives 2
// against 3.
template <typename T> bool allDistinct(const std::vector<T> &values) {
  return std::set<T>(values.begin(), values.end()).size() == values.size();
}

} // namespace

// ---- ModelOption ----------------------------------------------------------------------------

bool ModelOption::isValidId(std::string_view text) {
  // The emptiness test must stay ahead of `front()`, which is undefined on an empty view.
  return detail::isModelIdText(text) && !text.empty() && text.front() != '-' &&
         text::characterCount(text) <= maxIdLength;
}

bool ModelOption::isValidEffort(std::string_view text) {
  return detail::isLowerCaseIdText(text) && !text.empty() && text.front() != '-' &&
         text::characterCount(text) <= maxEffortLength;
}

// Reordering this list changes the hash and which broken field is reported first, but not the
// written text, whose members are sorted by name.
BOOST_DESCRIBE_STRUCT(ModelOption, (), (id, displayName, efforts, defaultEffort))

std::size_t ModelOption::hashValue() const { return RecordFields::hash(*this); }

Json ModelOption::toJSON() const { return RecordFields::toJSON(*this); }

// With every field set, the members come out as `defaultEffort`, `displayName`, `efforts`, `id`;
// empty optionals are skipped.
void ModelOption::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

ModelOption ModelOption::fromJSON(const JSONReader &in) {
  ModelOption option = RecordFields::fromJSON<ModelOption>(in);

  if (!isValidId(option.id)) {
    in.fail("id", "invalid model id");
  }
  // An absent list is accepted, a present but empty one is not.
  if (const auto &efforts = option.efforts) {
    // The count is tested before `allDistinct`, so an overlong list is never copied into a set.
    const bool valid = !efforts->empty() && efforts->size() <= maxEfforts &&
                       allDistinct(*efforts) &&
                       std::all_of(efforts->begin(), efforts->end(),
                                   [](const std::string &e) { return isValidEffort(e); });
    if (!valid) {
      in.fail("efforts",
              "efforts must be 1..." + std::to_string(maxEfforts) + " valid, unique values");
    }
  }
  // A default without any `efforts` also fails, because `listed` is then false.
  if (option.defaultEffort) {
    const bool listed = option.efforts && std::find(option.efforts->begin(), option.efforts->end(),
                                                    *option.defaultEffort) != option.efforts->end();
    if (!listed) {
      in.fail("defaultEffort", "defaultEffort must be one of efforts");
    }
  }
  return option;
}

// ---- ConnectorInfo --------------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(ConnectorInfo, (),
                      (kind, connectorId, displayName, available, enabled, status, taskCount,
                       lastError, canStartTask, models, canAutoApprove, canDeleteTasks))

std::size_t ConnectorInfo::hashValue() const { return RecordFields::hash(*this); }

Json ConnectorInfo::toJSON() const { return RecordFields::toJSON(*this); }

void ConnectorInfo::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

ConnectorInfo ConnectorInfo::fromJSON(const JSONReader &in) {
  ConnectorInfo info = RecordFields::fromJSON<ConnectorInfo>(in);

  // Uniqueness goes by id alone: two models with the same id but different display names are
  // rejected.
  if (const auto &models = info.models) {
    std::set<std::string> ids;
    for (const auto &model : *models) {
      ids.insert(model.id);
    }
    if (models->empty() || models->size() > ModelOption::maxModels ||
        ids.size() != models->size()) {
      in.fail("models", "models must be 1..." + std::to_string(ModelOption::maxModels) +
                            " entries, unique by id");
    }
  }
  // The field is a signed integer, so a negative count passes the type check and has to be caught
  // here.
  if (info.taskCount < 0) {
    in.fail("taskCount", "taskCount must be >= 0, got " + std::to_string(info.taskCount));
  }
  // The rule runs both ways: acp requires the id, and every other kind forbids it, even as an
  // empty string, since presence is what is tested.
  if (info.kind == ConnectorKind::acp) {
    if (!info.connectorId || !ConnectorRef::isValidAcpId(*info.connectorId)) {
      in.fail("connectorId", "kind acp needs a valid connectorId");
    }
  } else if (info.connectorId) {
    in.fail("connectorId", "connectorId is only allowed for kind acp");
  }
  return info;
}

// ---- HostCapabilities -----------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(HostCapabilities, (), (remoteControl, previews, fetchFile, fetchChanges))

std::size_t HostCapabilities::hashValue() const { return RecordFields::hash(*this); }

Json HostCapabilities::toJSON() const { return RecordFields::toJSON(*this); }

void HostCapabilities::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

// No rules are added: `false` is a legal value for these flags, and an empty object reads as a
// host offering all four services.
HostCapabilities HostCapabilities::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<HostCapabilities>(in);
}

// ---- AgentInfo ------------------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(AgentInfo, (),
                      (agentId, name, platform, online, lastSeenAt, appVersion, connectors,
                       projectsRoot, worktrees, capabilities, workspace, canRemoveProjects,
                       canRestartConnectors, canChooseProjectParent))

std::size_t AgentInfo::hashValue() const { return RecordFields::hash(*this); }

Json AgentInfo::toJSON() const { return RecordFields::toJSON(*this); }

void AgentInfo::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

AgentInfo AgentInfo::fromJSON(const JSONReader &in) {
  AgentInfo info = RecordFields::fromJSON<AgentInfo>(in);

  if (info.connectors.size() > maxConnectors) {
    in.fail("connectors", "at most " + std::to_string(maxConnectors) + " connectors, got " +
                              std::to_string(info.connectors.size()));
  }
  // Two codex connectors without a `connectorId` give equal refs, so the set holds 1 against 2
  // entries and the check below fails.
  std::set<ConnectorRef> refs;
  for (const auto &connector : info.connectors) {
    refs.insert(connector.ref());
  }
  if (refs.size() != info.connectors.size()) {
    in.fail("connectors", "connectors must be unique by (kind, connectorId)");
  }
  // `canRemoveProjects` is not among these flags, so it may arrive as `false`.
  requireTrueIfPresent(in, info.worktrees, "worktrees");
  requireTrueIfPresent(in, info.workspace, "workspace");
  requireTrueIfPresent(in, info.canRestartConnectors, "canRestartConnectors");
  requireTrueIfPresent(in, info.canChooseProjectParent, "canChooseProjectParent");
  return info;
}

} // namespace kestro
