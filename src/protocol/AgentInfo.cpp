/*
 * Turns the description of an agent, with its connectors, their models and its capabilities, into
 * JSON and back, and hashes it. Each fromJSON first reads its fields into a fresh value and then
 * checks the rules that span fields or lists, reporting a breach through in.fail under the key at
 * fault. The limits on a whole list are checked by the type that holds it, so AgentInfo checks its
 * connectors as a set and ConnectorInfo its models. Within a type, hashValue, toJSON and fromJSON
 * go through the same fields, so a new field has to be added to all three.
 */
#include "protocol/AgentInfo.hpp"

#include <set>

#include "util/Text.hpp"

namespace kestro {

namespace {

// Decoding fails on an optional flag that writers only ever set to true.
void requireTrueIfPresent(const JSONReader &in, const std::optional<bool> &flag,
                          const std::string &key) {
  // Comparing the optional itself with false matches only a flag that is present and false;
  // `!flag` would reject an absent one too.
  if (flag == false) {
    in.fail(key, key + " is only written as true");
  }
}

// The set drops repeats, so a smaller set means a duplicate: {"low", "high", "low"} gives 2
// against 3. An empty list counts as distinct, so callers that need entries test for that
// themselves.
template <typename T> bool allDistinct(const std::vector<T> &values) {
  return std::set<T>(values.begin(), values.end()).size() == values.size();
}

} // namespace

// ---- ModelOption ----------------------------------------------------------------------------

bool ModelOption::isValidId(std::string_view text) {
  // The emptiness test has to stay ahead of front(), which is undefined on an empty view.
  return detail::isModelIdText(text) && !text.empty() && text.front() != '-' &&
         text::characterCount(text) <= maxIdLength;
}

// Same shape as isValidId, but with the lower-case alphabet and a length limit of its own.
bool ModelOption::isValidEffort(std::string_view text) {
  return detail::isLowerCaseIdText(text) && !text.empty() && text.front() != '-' &&
         text::characterCount(text) <= maxEffortLength;
}

std::size_t ModelOption::hashValue() const {
  return WireHasher().add(id).add(displayName).add(efforts).add(defaultEffort).value();
}

// Nothing is validated on the way out: an option filled in by hand with a bad id is handed to the
// writer as it is, and only fromJSON would refuse it.
Json ModelOption::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("displayName", displayName)
      .set("efforts", efforts)
      .set("defaultEffort", defaultEffort)
      .take();
}

ModelOption ModelOption::fromJSON(const JSONReader &in) {
  ModelOption option;
  option.id = in.required<std::string>("id");
  option.displayName = in.required<std::string>("displayName");
  option.efforts = in.optional<std::vector<std::string>>("efforts");
  option.defaultEffort = in.optional<std::string>("defaultEffort");

  if (!isValidId(option.id)) {
    in.fail("id", "invalid model id");
  }
  // An absent list is accepted, while a present but empty one is not. The size is tested before
  // allDistinct, so an oversized list is turned down without being copied into a set.
  if (const auto &efforts = option.efforts) {
    const bool valid = !efforts->empty() && efforts->size() <= maxEfforts &&
                       allDistinct(*efforts) &&
                       std::all_of(efforts->begin(), efforts->end(),
                                   [](const std::string &e) { return isValidEffort(e); });
    if (!valid) {
      in.fail("efforts",
              "efforts must be 1..." + std::to_string(maxEfforts) + " valid, unique values");
    }
  }
  // A default needs a list to belong to: without efforts, `listed` is false and decoding fails.
  // With efforts {"low", "high"}, "low" passes and "medium" fails. The test of option.efforts also
  // guards the dereferences after it.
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

std::size_t ConnectorInfo::hashValue() const {
  return WireHasher()
      .add(kind)
      .add(connectorId)
      .add(displayName)
      .add(available)
      .add(enabled)
      .add(status)
      .add(taskCount)
      .add(lastError)
      .add(canStartTask)
      .add(models)
      .add(canAutoApprove)
      .add(canDeleteTasks)
      .value();
}

Json ConnectorInfo::toJSON() const {
  return JSONObjectWriter()
      .set("kind", kind)
      .set("connectorId", connectorId)
      .set("displayName", displayName)
      .set("available", available)
      .set("enabled", enabled)
      .set("status", status)
      .set("taskCount", taskCount)
      .set("lastError", lastError)
      .set("canStartTask", canStartTask)
      .set("models", models)
      .set("canAutoApprove", canAutoApprove)
      .set("canDeleteTasks", canDeleteTasks)
      .take();
}

ConnectorInfo ConnectorInfo::fromJSON(const JSONReader &in) {
  ConnectorInfo info;
  info.kind = in.required<ConnectorKind>("kind");
  info.connectorId = in.optional<std::string>("connectorId");
  info.displayName = in.required<std::string>("displayName");
  info.available = in.required<bool>("available");
  info.enabled = in.required<bool>("enabled");
  info.status = in.required<Status>("status");
  info.taskCount = in.required<std::int64_t>("taskCount");
  info.lastError = in.optional<std::string>("lastError");
  info.canStartTask = in.optional<bool>("canStartTask");
  info.models = in.optional<std::vector<ModelOption>>("models");
  info.canAutoApprove = in.optional<bool>("canAutoApprove");
  info.canDeleteTasks = in.optional<bool>("canDeleteTasks");

  // Only ids have to differ; two models may share a display name. Ids a, b, a leave 2 in the set
  // for 3 models and fail. As with efforts, the list may be absent but not empty.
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
  // The count is read as a signed number, so a negative one gets this far and can be quoted in the
  // message; zero is valid.
  if (info.taskCount < 0) {
    in.fail("taskCount", "taskCount must be >= 0, got " + std::to_string(info.taskCount));
  }
  // The rule runs both ways: acp must carry an id, and every other kind must not, not even an
  // empty string, since the optional would still hold a value. AgentInfo's uniqueness check builds
  // on this.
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

std::size_t HostCapabilities::hashValue() const {
  return WireHasher().add(remoteControl).add(previews).add(fetchFile).add(fetchChanges).value();
}

Json HostCapabilities::toJSON() const {
  return JSONObjectWriter()
      .set("remoteControl", remoteControl)
      .set("previews", previews)
      .set("fetchFile", fetchFile)
      .set("fetchChanges", fetchChanges)
      .take();
}

// These flags have no rule among them, so an explicit false is accepted here and stays distinct
// from an absent flag.
HostCapabilities HostCapabilities::fromJSON(const JSONReader &in) {
  HostCapabilities capabilities;
  capabilities.remoteControl = in.optional<bool>("remoteControl");
  capabilities.previews = in.optional<bool>("previews");
  capabilities.fetchFile = in.optional<bool>("fetchFile");
  capabilities.fetchChanges = in.optional<bool>("fetchChanges");
  return capabilities;
}

// ---- AgentInfo ------------------------------------------------------------------------------

std::size_t AgentInfo::hashValue() const {
  return WireHasher()
      .add(agentId)
      .add(name)
      .add(platform)
      .add(online)
      .add(lastSeenAt)
      .add(appVersion)
      .add(connectors)
      .add(projectsRoot)
      .add(worktrees)
      .add(capabilities)
      .add(workspace)
      .add(canRemoveProjects)
      .add(canRestartConnectors)
      .add(canChooseProjectParent)
      .value();
}

Json AgentInfo::toJSON() const {
  return JSONObjectWriter()
      .set("agentId", agentId)
      .set("name", name)
      .set("platform", platform)
      .set("online", online)
      .set("lastSeenAt", lastSeenAt)
      .set("appVersion", appVersion)
      .set("connectors", connectors)
      .set("projectsRoot", projectsRoot)
      .set("worktrees", worktrees)
      .set("capabilities", capabilities)
      .set("workspace", workspace)
      .set("canRemoveProjects", canRemoveProjects)
      .set("canRestartConnectors", canRestartConnectors)
      .set("canChooseProjectParent", canChooseProjectParent)
      .take();
}

AgentInfo AgentInfo::fromJSON(const JSONReader &in) {
  AgentInfo info;
  info.agentId = in.required<std::string>("agentId");
  info.name = in.required<std::string>("name");
  info.platform = in.required<AgentPlatform>("platform");
  info.online = in.required<bool>("online");
  info.lastSeenAt = in.required<std::string>("lastSeenAt");
  info.appVersion = in.required<std::string>("appVersion");
  info.connectors = in.required<std::vector<ConnectorInfo>>("connectors");
  info.projectsRoot = in.optional<std::string>("projectsRoot");
  info.worktrees = in.optional<bool>("worktrees");
  info.capabilities = in.optional<HostCapabilities>("capabilities");
  info.workspace = in.optional<bool>("workspace");
  info.canRemoveProjects = in.optional<bool>("canRemoveProjects");
  info.canRestartConnectors = in.optional<bool>("canRestartConnectors");
  info.canChooseProjectParent = in.optional<bool>("canChooseProjectParent");

  // Exactly maxConnectors entries still pass, and so does an empty list, unlike an empty models
  // list.
  if (info.connectors.size() > maxConnectors) {
    in.fail("connectors", "at most " + std::to_string(maxConnectors) + " connectors, got " +
                              std::to_string(info.connectors.size()));
  }
  // Several acp connectors can stand side by side when their ids differ. Any other kind has no
  // connectorId, so a second entry of that kind yields the same ref and the set comes out smaller
  // than the list.
  std::set<ConnectorRef> refs;
  for (const auto &connector : info.connectors) {
    refs.insert(connector.ref());
  }
  if (refs.size() != info.connectors.size()) {
    in.fail("connectors", "connectors must be unique by (kind, connectorId)");
  }
  // Once these calls have passed, each of the four flags is either absent or true.
  requireTrueIfPresent(in, info.worktrees, "worktrees");
  requireTrueIfPresent(in, info.workspace, "workspace");
  requireTrueIfPresent(in, info.canRestartConnectors, "canRestartConnectors");
  requireTrueIfPresent(in, info.canChooseProjectParent, "canChooseProjectParent");
  return info;
}

} // namespace kestro
