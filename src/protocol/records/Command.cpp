#include "protocol/records/Command.hpp"

#include <tuple>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "protocol/codec/RecordFields.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The payload members in the order of `Command::Kind`: the payload of kind i is member i.
constexpr auto payloadMembers =
    std::make_tuple(&Command::startTask, &Command::followUp, &Command::approve, &Command::interrupt,
                    &Command::setConnectorEnabled, &Command::fetchMessages, &Command::fetchFile,
                    &Command::fetchChanges, &Command::remoteControl, &Command::mergeWorktree,
                    &Command::deleteTask, &Command::removeProject, &Command::restartConnector);

static_assert(std::tuple_size_v<decltype(payloadMembers)> ==
              WireEnumTable<Command::Kind>::cases.size());

// Calls f(member, kind, key) for every payload, in declaration order.
template <typename F> void forEachPayload(F &&f) {
  std::apply(
      [&](auto... members) {
        std::size_t index = 0;
        (f(members, static_cast<Command::Kind>(index++)), ...);
      },
      payloadMembers);
}

// A command of `kind` holding `payload` in `member` and no other payload.
template <typename Payload>
Command withPayload(std::optional<Payload> Command::*member, Command::Kind kind, Payload payload,
                    std::string createdAt, std::string id, std::string agentId) {
  Command command{std::move(id), std::move(createdAt), std::move(agentId), kind};
  command.*member = std::move(payload);
  return command;
}

void checkModelAndEffort(const JSONReader &in, const std::optional<std::string> &model,
                         const std::optional<std::string> &effort) {
  if (model && !ModelOption::isValidId(*model)) {
    in.fail("model", "invalid model id");
  }
  if (effort && !ModelOption::isValidEffort(*effort)) {
    in.fail("effort", "invalid effort");
  }
}

// `connectorId` is required for the ACP kind and forbidden for the others.
bool connectorIdFits(bool isAcp, const std::optional<std::string> &connectorId) {
  return isAcp ? connectorId && ConnectorRef::isValidAcpId(*connectorId) : !connectorId;
}

} // namespace

// ---- StartTask ------------------------------------------------------------------------------

bool Command::StartTask::isValidNewProjectName(std::string_view name) {
  const std::string trimmed = text::trimmed(name);
  if (trimmed.empty() || text::characterCount(trimmed) > maxNewProjectNameLength ||
      trimmed.front() == '.') {
    return false;
  }
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false; // ill-formed UTF-8 names no folder
    }
    const auto category = u_charType(c);
    if (c == '/' || c == '\\' || c == ':' || category == U_CONTROL_CHAR ||
        category == U_FORMAT_CHAR) {
      return false;
    }
  }
  return true;
}

BOOST_DESCRIBE_STRUCT(Command::StartTask, (),
                      (source, projectPath, prompt, newProject, attachments, connectorId, model,
                       effort, autoApprove, worktree, newProjectParent))

std::size_t Command::StartTask::hashValue() const { return RecordFields::hash(*this); }

Json Command::StartTask::toJSON() const { return RecordFields::toJSON(*this); }

void Command::StartTask::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::StartTask Command::StartTask::fromJSON(const JSONReader &in) {
  StartTask start = RecordFields::fromJSON<StartTask>(in);

  if (const auto &parent = start.newProjectParent) {
    if (!start.newProject || parent->empty() ||
        text::characterCount(*parent) > maxNewProjectParentLength) {
      in.fail("newProjectParent",
              "newProjectParent must be a non-empty path and only appear with newProject");
    }
  }
  checkModelAndEffort(in, start.model, start.effort);
  if (!connectorIdFits(start.source == TaskSource::acp, start.connectorId)) {
    in.fail("connectorId", "connectorId is required for source acp and only allowed there");
  }
  if (start.worktree) {
    if (!*start.worktree || start.newProject || start.source == TaskSource::openclaw ||
        text::trimmed(start.projectPath).empty()) {
      in.fail("worktree",
              "worktree must be true, with a non-empty projectPath, without newProject, not for "
              "openclaw");
    }
  }
  return start;
}

// ---- FollowUp, Approve ----------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(Command::FollowUp, (),
                      (taskId, prompt, attachments, model, effort, autoApprove))

std::size_t Command::FollowUp::hashValue() const { return RecordFields::hash(*this); }

Json Command::FollowUp::toJSON() const { return RecordFields::toJSON(*this); }

void Command::FollowUp::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::FollowUp Command::FollowUp::fromJSON(const JSONReader &in) {
  FollowUp followUp = RecordFields::fromJSON<FollowUp>(in);
  checkModelAndEffort(in, followUp.model, followUp.effort);
  return followUp;
}

BOOST_DESCRIBE_STRUCT(Command::Approve, (), (taskId, requestId, decision, answers))

std::size_t Command::Approve::hashValue() const { return RecordFields::hash(*this); }

Json Command::Approve::toJSON() const { return RecordFields::toJSON(*this); }

void Command::Approve::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::Approve Command::Approve::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::Approve>(in);
}

// ---- the small payloads ---------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(Command::Interrupt, (), (taskId))

std::size_t Command::Interrupt::hashValue() const { return RecordFields::hash(*this); }

Json Command::Interrupt::toJSON() const { return RecordFields::toJSON(*this); }

void Command::Interrupt::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::Interrupt Command::Interrupt::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::Interrupt>(in);
}

BOOST_DESCRIBE_STRUCT(Command::SetConnectorEnabled, (), (connector, enabled, connectorId))

std::size_t Command::SetConnectorEnabled::hashValue() const { return RecordFields::hash(*this); }

Json Command::SetConnectorEnabled::toJSON() const { return RecordFields::toJSON(*this); }

void Command::SetConnectorEnabled::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::SetConnectorEnabled Command::SetConnectorEnabled::fromJSON(const JSONReader &in) {
  SetConnectorEnabled payload = RecordFields::fromJSON<SetConnectorEnabled>(in);
  if (!connectorIdFits(payload.connector == ConnectorKind::acp, payload.connectorId)) {
    in.fail("connectorId", "connectorId is required for connector acp and only allowed there");
  }
  return payload;
}

BOOST_DESCRIBE_STRUCT(Command::FetchMessages, (), (taskId, limit))

std::size_t Command::FetchMessages::hashValue() const { return RecordFields::hash(*this); }

Json Command::FetchMessages::toJSON() const { return RecordFields::toJSON(*this); }

void Command::FetchMessages::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::FetchMessages Command::FetchMessages::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::FetchMessages>(in);
}

BOOST_DESCRIBE_STRUCT(Command::FetchFile, (), (taskId, messageId, path))

std::size_t Command::FetchFile::hashValue() const { return RecordFields::hash(*this); }

Json Command::FetchFile::toJSON() const { return RecordFields::toJSON(*this); }

void Command::FetchFile::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::FetchFile Command::FetchFile::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::FetchFile>(in);
}

BOOST_DESCRIBE_STRUCT(Command::FetchChanges, (), (taskId))

std::size_t Command::FetchChanges::hashValue() const { return RecordFields::hash(*this); }

Json Command::FetchChanges::toJSON() const { return RecordFields::toJSON(*this); }

void Command::FetchChanges::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::FetchChanges Command::FetchChanges::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::FetchChanges>(in);
}

BOOST_DESCRIBE_STRUCT(Command::RemoteControl, (), (enabled))

std::size_t Command::RemoteControl::hashValue() const { return RecordFields::hash(*this); }

Json Command::RemoteControl::toJSON() const { return RecordFields::toJSON(*this); }

void Command::RemoteControl::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::RemoteControl Command::RemoteControl::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::RemoteControl>(in);
}

BOOST_DESCRIBE_STRUCT(Command::MergeWorktree, (), (taskId))

std::size_t Command::MergeWorktree::hashValue() const { return RecordFields::hash(*this); }

Json Command::MergeWorktree::toJSON() const { return RecordFields::toJSON(*this); }

void Command::MergeWorktree::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::MergeWorktree Command::MergeWorktree::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<Command::MergeWorktree>(in);
}

BOOST_DESCRIBE_STRUCT(Command::DeleteTask, (), (taskId))

std::size_t Command::DeleteTask::hashValue() const { return RecordFields::hash(*this); }

Json Command::DeleteTask::toJSON() const { return RecordFields::toJSON(*this); }

void Command::DeleteTask::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

Command::DeleteTask Command::DeleteTask::fromJSON(const JSONReader &in) {
  DeleteTask payload = RecordFields::fromJSON<DeleteTask>(in);
  if (payload.taskId.empty()) {
    in.fail("taskId", "taskId must not be empty");
  }
  return payload;
}

BOOST_DESCRIBE_STRUCT(Command::RemoveProject, (), (projectPath))

std::size_t Command::RemoveProject::hashValue() const { return RecordFields::hash(*this); }

Json Command::RemoveProject::toJSON() const { return RecordFields::toJSON(*this); }

void Command::RemoveProject::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::RemoveProject Command::RemoveProject::fromJSON(const JSONReader &in) {
  RemoveProject payload = RecordFields::fromJSON<RemoveProject>(in);
  if (payload.projectPath.empty()) {
    in.fail("projectPath", "projectPath must not be empty");
  }
  return payload;
}

BOOST_DESCRIBE_STRUCT(Command::RestartConnector, (), (connector, connectorId))

std::size_t Command::RestartConnector::hashValue() const { return RecordFields::hash(*this); }

Json Command::RestartConnector::toJSON() const { return RecordFields::toJSON(*this); }

void Command::RestartConnector::writeJSON(JSONTextWriter &out) const {
  RecordFields::write(*this, out);
}

Command::RestartConnector Command::RestartConnector::fromJSON(const JSONReader &in) {
  RestartConnector payload = RecordFields::fromJSON<RestartConnector>(in);
  if (!connectorIdFits(payload.connector == ConnectorKind::acp, payload.connectorId)) {
    in.fail("connectorId", "connectorId is required for connector acp and only allowed there");
  }
  return payload;
}

// ---- Command --------------------------------------------------------------------------------

Command Command::makeStartTask(StartTask payload, std::string createdAt, std::string id,
                               std::string agentId) {
  return withPayload(&Command::startTask, Kind::startTask, std::move(payload), std::move(createdAt),
                     std::move(id), std::move(agentId));
}

Command Command::makeFollowUp(FollowUp payload, std::string createdAt, std::string id,
                              std::string agentId) {
  return withPayload(&Command::followUp, Kind::followUp, std::move(payload), std::move(createdAt),
                     std::move(id), std::move(agentId));
}

Command Command::makeApprove(Approve payload, std::string createdAt, std::string id,
                             std::string agentId) {
  return withPayload(&Command::approve, Kind::approve, std::move(payload), std::move(createdAt),
                     std::move(id), std::move(agentId));
}

Command Command::makeInterrupt(Interrupt payload, std::string createdAt, std::string id,
                               std::string agentId) {
  return withPayload(&Command::interrupt, Kind::interrupt, std::move(payload), std::move(createdAt),
                     std::move(id), std::move(agentId));
}

Command Command::makeSetConnectorEnabled(SetConnectorEnabled payload, std::string createdAt,
                                         std::string id, std::string agentId) {
  return withPayload(&Command::setConnectorEnabled, Kind::setConnectorEnabled, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeFetchMessages(FetchMessages payload, std::string createdAt, std::string id,
                                   std::string agentId) {
  return withPayload(&Command::fetchMessages, Kind::fetchMessages, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeFetchFile(FetchFile payload, std::string createdAt, std::string id,
                               std::string agentId) {
  return withPayload(&Command::fetchFile, Kind::fetchFile, std::move(payload), std::move(createdAt),
                     std::move(id), std::move(agentId));
}

Command Command::makeFetchChanges(FetchChanges payload, std::string createdAt, std::string id,
                                  std::string agentId) {
  return withPayload(&Command::fetchChanges, Kind::fetchChanges, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeRemoteControl(RemoteControl payload, std::string createdAt, std::string id,
                                   std::string agentId) {
  return withPayload(&Command::remoteControl, Kind::remoteControl, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeMergeWorktree(MergeWorktree payload, std::string createdAt, std::string id,
                                   std::string agentId) {
  return withPayload(&Command::mergeWorktree, Kind::mergeWorktree, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeDeleteTask(DeleteTask payload, std::string createdAt, std::string id,
                                std::string agentId) {
  return withPayload(&Command::deleteTask, Kind::deleteTask, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeRemoveProject(RemoveProject payload, std::string createdAt, std::string id,
                                   std::string agentId) {
  return withPayload(&Command::removeProject, Kind::removeProject, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

Command Command::makeRestartConnector(RestartConnector payload, std::string createdAt,
                                      std::string id, std::string agentId) {
  return withPayload(&Command::restartConnector, Kind::restartConnector, std::move(payload),
                     std::move(createdAt), std::move(id), std::move(agentId));
}

std::string Command::missingPayloadMessage(Kind kind) {
  return "payload for kind " + std::string(toWire(kind)) + " is missing";
}

bool Command::hasPayloadForKind() const {
  bool present = false;
  forEachPayload([&](auto member, Kind payloadKind) {
    if (payloadKind == kind) {
      present = (this->*member).has_value();
    }
  });
  return present;
}

std::size_t Command::hashValue() const {
  WireHasher hasher;
  hasher.add(id).add(createdAt).add(agentId).add(kind);
  forEachPayload([&](auto member, Kind) { hasher.add(this->*member); });
  return hasher.value();
}

Json Command::toJSON() const {
  if (!hasPayloadForKind()) {
    throw EncodingError({}, missingPayloadMessage(kind), *this);
  }
  JSONObjectWriter out;
  out.set("id", id).set("createdAt", createdAt).set("agentId", agentId).set("kind", kind);
  forEachPayload([&](auto member, Kind payloadKind) {
    if (payloadKind == kind) {
      out.set(std::string(toWire(payloadKind)), this->*member);
    }
  });
  return out.take();
}

Command Command::fromJSON(const JSONReader &in) {
  Command command;
  command.id = in.required<std::string>("id");
  command.createdAt = in.required<std::string>("createdAt");
  command.agentId = in.required<std::string>("agentId");
  command.kind = in.required<Kind>("kind");
  // Every present payload must be valid, also one that the kind does not use.
  forEachPayload([&](auto member, Kind payloadKind) {
    using Payload = typename std::remove_reference_t<decltype(command.*member)>::value_type;
    command.*member = in.optional<Payload>(std::string(toWire(payloadKind)));
  });
  if (!command.hasPayloadForKind()) {
    in.fail("kind", missingPayloadMessage(command.kind));
  }
  Command result{std::move(command.id), std::move(command.createdAt), std::move(command.agentId),
                 command.kind};
  forEachPayload([&](auto member, Kind payloadKind) {
    if (payloadKind == result.kind) {
      result.*member = std::move(command.*member);
    }
  });
  return result;
}

} // namespace kestro
