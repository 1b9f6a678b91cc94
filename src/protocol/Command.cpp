/*
 * Builds, checks and hashes commands and converts them to and from JSON. A command has a few
 * header fields, a kind and one optional member per payload type. The table payloadMembers ties
 * each kind to its member, and forEachPayload walks it, so hashing, encoding and decoding need no
 * switch over kinds. On the way in, Command::fromJSON reads the header and every payload present,
 * then keeps the one the kind names. On the way out, toJSON refuses a command whose kind has no
 * payload.
 */
#include "protocol/Command.hpp"

#include <tuple>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "protocol/AgentInfo.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The payload members in the order of `Command::Kind`: the payload of kind i is member i.
constexpr auto payloadMembers =
    std::make_tuple(&Command::startTask, &Command::followUp, &Command::approve, &Command::interrupt,
                    &Command::setConnectorEnabled, &Command::fetchMessages, &Command::fetchFile,
                    &Command::fetchChanges, &Command::remoteControl, &Command::mergeWorktree,
                    &Command::deleteTask, &Command::removeProject, &Command::restartConnector);

// Adding a kind without its member, or the reverse, stops the build here. Only the count is
// compared: two members swapped in the tuple would still compile and would then be read and
// written under each other's kind.
static_assert(std::tuple_size_v<decltype(payloadMembers)> ==
              WireEnumTable<Command::Kind>::cases.size());

// Calls f(member, kind, key) for every payload, in declaration order.
template <typename F> void forEachPayload(F &&f) {
  std::apply(
      [&](auto... members) {
        // The comma fold runs left to right, so index++ gives startTask 0, followUp 1 and so on up
        // to restartConnector with 12. This holds only while the enumerators of Kind count up from
        // 0 in the same order without gaps.
        std::size_t index = 0;
        (f(members, static_cast<Command::Kind>(index++)), ...);
      },
      payloadMembers);
}

// A command of `kind` holding `payload` in `member` and no other payload.
template <typename Payload>
Command withPayload(std::optional<Payload> Command::*member, Command::Kind kind, Payload payload,
                    std::string createdAt, std::string id, std::string agentId) {
  // The parameters come as createdAt, id, agentId, but the braces fill id, createdAt, agentId. All
  // three are strings, so a mix-up would still compile.
  Command command{std::move(id), std::move(createdAt), std::move(agentId), kind};
  command.*member = std::move(payload);
  return command;
}

// Shared by StartTask and FollowUp. An absent value is accepted; a present one, even an empty
// string, has to pass its ModelOption check. Failures are reported under the keys model and
// effort, so a payload that uses this helper must read its values from those keys.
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
  // For ACP a missing id gives false and a present one is decided by isValidAcpId. For other kinds
  // even an empty string gives false, because the test is for presence, not content.
  return isAcp ? connectorId && ConnectorRef::isValidAcpId(*connectorId) : !connectorId;
}

} // namespace

// ---- StartTask ------------------------------------------------------------------------------

bool Command::StartTask::isValidNewProjectName(std::string_view name) {
  // The checks run on the trimmed copy, so " notes " is judged as "notes" and "  .git" is rejected
  // for its leading dot. The caller gets only a yes or no, not the trimmed text.
  const std::string trimmed = text::trimmed(name);
  // The test for empty has to come first, because front() on an empty string is undefined. The
  // limit applies to text::characterCount, not to the number of bytes.
  if (trimmed.empty() || text::characterCount(trimmed) > maxNewProjectNameLength ||
      trimmed.front() == '.') {
    return false;
  }
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  // U8_NEXT moves i past the whole sequence it decodes, so the loop header has no increment. The
  // two-byte letter U+00E9, for example, moves i by 2 in one pass.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false; // ill-formed UTF-8 names no folder
    }
    const auto category = u_charType(c);
    // Control characters include tab and newline. Format characters include invisible ones such as
    // U+200B, with which two different names could look the same.
    if (c == '/' || c == '\\' || c == ':' || category == U_CONTROL_CHAR ||
        category == U_FORMAT_CHAR) {
      return false;
    }
  }
  return true;
}

std::size_t Command::StartTask::hashValue() const {
  return WireHasher()
      .add(source)
      .add(projectPath)
      .add(prompt)
      .add(newProject)
      .add(attachments)
      .add(connectorId)
      .add(model)
      .add(effort)
      .add(autoApprove)
      .add(worktree)
      .add(newProjectParent)
      .value();
}

Json Command::StartTask::toJSON() const {
  return JSONObjectWriter()
      .set("source", source)
      .set("projectPath", projectPath)
      .set("prompt", prompt)
      .set("newProject", newProject)
      .set("attachments", attachments)
      .set("connectorId", connectorId)
      .set("model", model)
      .set("effort", effort)
      .set("autoApprove", autoApprove)
      .set("worktree", worktree)
      .set("newProjectParent", newProjectParent)
      .take();
}

// Reads all fields first and checks afterwards, since newProjectParent, connectorId and worktree
// are each judged together with other fields.
Command::StartTask Command::StartTask::fromJSON(const JSONReader &in) {
  StartTask start;
  start.source = in.required<TaskSource>("source");
  start.projectPath = in.required<std::string>("projectPath");
  start.prompt = in.required<std::string>("prompt");
  start.newProject = in.optional<std::string>("newProject");
  start.attachments = in.optional<std::vector<MessageAttachment>>("attachments");
  start.connectorId = in.optional<std::string>("connectorId");
  start.model = in.optional<std::string>("model");
  start.effort = in.optional<std::string>("effort");
  start.autoApprove = in.optional<bool>("autoApprove");
  start.worktree = in.optional<bool>("worktree");
  start.newProjectParent = in.optional<std::string>("newProjectParent");

  // An absent parent skips the block. A present one needs newProject beside it, must not be empty
  // and may have at most maxNewProjectParentLength characters.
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
    // Only two forms are accepted, absent and true; an explicit false is refused. The value is
    // read only after the outer test has shown that there is one. A projectPath of spaces alone
    // counts as empty here, although without worktree this function does not look at its content.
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

std::size_t Command::FollowUp::hashValue() const {
  return WireHasher()
      .add(taskId)
      .add(prompt)
      .add(attachments)
      .add(model)
      .add(effort)
      .add(autoApprove)
      .value();
}

Json Command::FollowUp::toJSON() const {
  return JSONObjectWriter()
      .set("taskId", taskId)
      .set("prompt", prompt)
      .set("attachments", attachments)
      .set("model", model)
      .set("effort", effort)
      .set("autoApprove", autoApprove)
      .take();
}

// Applies the same model and effort rules as StartTask. There is no connectorId here, so the rule
// that ties it to the source does not arise.
Command::FollowUp Command::FollowUp::fromJSON(const JSONReader &in) {
  FollowUp followUp;
  followUp.taskId = in.required<std::string>("taskId");
  followUp.prompt = in.required<std::string>("prompt");
  followUp.attachments = in.optional<std::vector<MessageAttachment>>("attachments");
  followUp.model = in.optional<std::string>("model");
  followUp.effort = in.optional<std::string>("effort");
  followUp.autoApprove = in.optional<bool>("autoApprove");
  checkModelAndEffort(in, followUp.model, followUp.effort);
  return followUp;
}

std::size_t Command::Approve::hashValue() const {
  return WireHasher().add(taskId).add(requestId).add(decision).add(answers).value();
}

Json Command::Approve::toJSON() const {
  return JSONObjectWriter()
      .set("taskId", taskId)
      .set("requestId", requestId)
      .set("decision", decision)
      .set("answers", answers)
      .take();
}

Command::Approve Command::Approve::fromJSON(const JSONReader &in) {
  Approve approve;
  approve.taskId = in.required<std::string>("taskId");
  approve.requestId = in.required<std::string>("requestId");
  approve.decision = in.required<Decision>("decision");
  // One key can have several strings. The map iterates in key order, so the order in which the
  // answers arrived is not kept.
  approve.answers = in.optional<std::map<std::string, std::vector<std::string>>>("answers");
  return approve;
}

// ---- the small payloads ---------------------------------------------------------------------

Json Command::Interrupt::toJSON() const { return JSONObjectWriter().set("taskId", taskId).take(); }

Command::Interrupt Command::Interrupt::fromJSON(const JSONReader &in) {
  // The braces fill the first member of the struct, so a string member placed before taskId would
  // silently take this value.
  return Interrupt{in.required<std::string>("taskId")};
}

Json Command::SetConnectorEnabled::toJSON() const {
  return JSONObjectWriter()
      .set("connector", connector)
      .set("enabled", enabled)
      .set("connectorId", connectorId)
      .take();
}

Command::SetConnectorEnabled Command::SetConnectorEnabled::fromJSON(const JSONReader &in) {
  SetConnectorEnabled payload;
  payload.connector = in.required<ConnectorKind>("connector");
  payload.enabled = in.required<bool>("enabled");
  payload.connectorId = in.optional<std::string>("connectorId");
  // The connector read above decides which half of the rule applies: acp without an id fails, and
  // so does another connector with one.
  if (!connectorIdFits(payload.connector == ConnectorKind::acp, payload.connectorId)) {
    in.fail("connectorId", "connectorId is required for connector acp and only allowed there");
  }
  return payload;
}

Json Command::FetchMessages::toJSON() const {
  return JSONObjectWriter().set("taskId", taskId).set("limit", limit).take();
}

Command::FetchMessages Command::FetchMessages::fromJSON(const JSONReader &in) {
  FetchMessages payload;
  payload.taskId = in.required<std::string>("taskId");
  payload.limit = in.optional<std::int64_t>("limit");
  return payload;
}

Json Command::FetchFile::toJSON() const {
  return JSONObjectWriter()
      .set("taskId", taskId)
      .set("messageId", messageId)
      .set("path", path)
      .take();
}

Command::FetchFile Command::FetchFile::fromJSON(const JSONReader &in) {
  FetchFile payload;
  payload.taskId = in.required<std::string>("taskId");
  payload.messageId = in.required<std::string>("messageId");
  payload.path = in.required<std::string>("path");
  return payload;
}

Json Command::FetchChanges::toJSON() const {
  return JSONObjectWriter().set("taskId", taskId).take();
}

Command::FetchChanges Command::FetchChanges::fromJSON(const JSONReader &in) {
  return FetchChanges{in.required<std::string>("taskId")};
}

Json Command::RemoteControl::toJSON() const {
  return JSONObjectWriter().set("enabled", enabled).take();
}

Command::RemoteControl Command::RemoteControl::fromJSON(const JSONReader &in) {
  return RemoteControl{in.required<bool>("enabled")};
}

Json Command::MergeWorktree::toJSON() const {
  return JSONObjectWriter().set("taskId", taskId).take();
}

Command::MergeWorktree Command::MergeWorktree::fromJSON(const JSONReader &in) {
  return MergeWorktree{in.required<std::string>("taskId")};
}

Json Command::DeleteTask::toJSON() const { return JSONObjectWriter().set("taskId", taskId).take(); }

Command::DeleteTask Command::DeleteTask::fromJSON(const JSONReader &in) {
  DeleteTask payload{in.required<std::string>("taskId")};
  // The key may be present and still hold an empty string, so this test comes on top of the
  // required read.
  if (payload.taskId.empty()) {
    in.fail("taskId", "taskId must not be empty");
  }
  return payload;
}

Json Command::RemoveProject::toJSON() const {
  return JSONObjectWriter().set("projectPath", projectPath).take();
}

Command::RemoveProject Command::RemoveProject::fromJSON(const JSONReader &in) {
  RemoveProject payload{in.required<std::string>("projectPath")};
  // Tests for zero length only and does not trim, unlike the projectPath test for worktree in
  // StartTask.
  if (payload.projectPath.empty()) {
    in.fail("projectPath", "projectPath must not be empty");
  }
  return payload;
}

Json Command::RestartConnector::toJSON() const {
  return JSONObjectWriter().set("connector", connector).set("connectorId", connectorId).take();
}

Command::RestartConnector Command::RestartConnector::fromJSON(const JSONReader &in) {
  RestartConnector payload;
  payload.connector = in.required<ConnectorKind>("connector");
  payload.connectorId = in.optional<std::string>("connectorId");
  // Same rule as in SetConnectorEnabled, so a change to one message or condition belongs in both.
  if (!connectorIdFits(payload.connector == ConnectorKind::acp, payload.connectorId)) {
    in.fail("connectorId", "connectorId is required for connector acp and only allowed there");
  }
  return payload;
}

// ---- Command --------------------------------------------------------------------------------

Command Command::makeStartTask(StartTask payload, std::string createdAt, std::string id,
                               std::string agentId) {
  // Each make function names a member and a kind that must match, because hasPayloadForKind finds
  // the member through the kind. A member of the wrong payload type does not compile, since
  // Payload is deduced from both the member and the payload. A wrong Kind does compile, and toJSON
  // would then throw for the finished command.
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
  // Used by both toJSON and fromJSON, so a missing payload is reported with the same text in
  // either direction.
  return "payload for kind " + std::string(toWire(kind)) + " is missing";
}

// Walks the whole table; at most one entry has the matching kind, so present is set at most once.
// A kind value outside the table matches nothing and gives false. Payloads of other kinds do not
// affect the result.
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
  // Payloads that the kind does not use are hashed too. Two commands that toJSON would write alike
  // can therefore have different hashes.
  forEachPayload([&](auto member, Kind) { hasher.add(this->*member); });
  return hasher.value();
}

Json Command::toJSON() const {
  if (!hasPayloadForKind()) {
    throw EncodingError({}, missingPayloadMessage(kind));
  }
  JSONObjectWriter out;
  out.set("id", id).set("createdAt", createdAt).set("agentId", agentId).set("kind", kind);
  forEachPayload([&](auto member, Kind payloadKind) {
    if (payloadKind == kind) {
      // The payload goes under the wire name of its kind, which is the key where fromJSON looks
      // for it. Payloads of other kinds are left out.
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
    // The payload type is taken from the member's optional, so a new payload type needs no change
    // in this loop.
    command.*member = in.optional<Payload>(std::string(toWire(payloadKind)));
  });
  if (!command.hasPayloadForKind()) {
    in.fail("kind", missingPayloadMessage(command.kind));
  }
  // Starts with the header alone and then receives one payload. With kind fetchFile and an approve
  // object also in the input, both are read, but only fetchFile reaches the result. A decoded
  // command thus carries no unused payload that would alter hashValue.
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
