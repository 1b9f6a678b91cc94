/*
 * Converts task records, and the pending requests and questions inside them, to and from JSON, and
 * builds and splits the "acp:" form of task id. Reading a TaskRecord goes in two stages: the
 * members are read one by one, then further rules are checked on the filled record. Writing does
 * not check those rules, so a record built in code must already satisfy them if it is to be read
 * back. AcpTaskID::parse and the record reader share one validity test for connector ids.
 */
#include "protocol/TaskRecord.hpp"

#include "protocol/AgentInfo.hpp"

namespace kestro {

// Goes through the wire text to turn one enum into the other. The result is dereferenced without a
// test, so a value added to TaskSource needs a ConnectorKind value with the same text, or the
// behavior is undefined.
ConnectorKind connectorKind(TaskSource source) {
  // Every source has the connector kind of the same text.
  return *fromWire<ConnectorKind>(toWire(source));
}

// ---- PendingOption, PendingQuestion, PendingRequest -----------------------------------------

Json PendingOption::toJSON() const {
  return JSONObjectWriter().set("label", label).set("description", description).take();
}

PendingOption PendingOption::fromJSON(const JSONReader &in) {
  PendingOption option;
  option.label = in.required<std::string>("label");
  option.description = in.optional<std::string>("description");
  return option;
}

// A false multiSelect is stored as empty, and only true is kept as a value. fromJSON stores what
// the member held, so a question read with an explicit false differs from one made here.
PendingQuestion PendingQuestion::make(std::string id, std::string question,
                                      std::optional<std::string> header, bool multiSelect,
                                      std::vector<PendingOption> options) {
  return PendingQuestion{std::move(id), std::move(question), std::move(header),
                         multiSelect ? std::optional<bool>(true) : std::nullopt,
                         std::move(options)};
}

Json PendingQuestion::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("question", question)
      .set("header", header)
      .set("multiSelect", multiSelect)
      .set("options", options)
      .take();
}

PendingQuestion PendingQuestion::fromJSON(const JSONReader &in) {
  PendingQuestion question;
  question.id = in.required<std::string>("id");
  question.question = in.required<std::string>("question");
  question.header = in.optional<std::string>("header");
  question.multiSelect = in.optional<bool>("multiSelect");
  question.options = in.required<std::vector<PendingOption>>("options");
  return question;
}

// Covers the same six members as toJSON; a hashed member must also count in equality.
std::size_t PendingRequest::hashValue() const {
  return WireHasher()
      .add(id)
      .add(kind)
      .add(summary)
      .add(detail)
      .add(question)
      .add(questions)
      .value();
}

Json PendingRequest::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("kind", kind)
      .set("summary", summary)
      .set("detail", detail)
      .set("question", question)
      .set("questions", questions)
      .take();
}

PendingRequest PendingRequest::fromJSON(const JSONReader &in) {
  PendingRequest request;
  request.id = in.required<std::string>("id");
  request.kind = in.required<Kind>("kind");
  request.summary = in.required<std::string>("summary");
  request.detail = in.optional<std::string>("detail");
  request.question = in.optional<std::string>("question");
  request.questions = in.optional<std::vector<PendingQuestion>>("questions");
  return request;
}

// ---- AcpTaskID ------------------------------------------------------------------------------

namespace AcpTaskID {

// Joins the parts without checking them. A connector id containing a colon would not survive
// parse: "a:b" with session "s" gives "acp:a:b:s", which splits at "a" and "b:s".
std::string make(std::string_view connectorId, std::string_view sessionId) {
  std::string text = "acp:";
  text += connectorId;
  text += ':';
  text += sessionId;
  return text;
}

// Splits at the first two colons only, so a session id may itself contain colons: "acp:foo:s:1"
// has them at 3 and 7 and splits into connector "foo" and session "s:1". Text that does not fit
// the form yields nullopt rather than an error.
std::optional<Parts> parse(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != "acp") {
    return std::nullopt;
  }
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const auto connectorId = text.substr(first + 1, second - first - 1);
  // For "acp:foo:" this starts at the end of the text, which substr allows, and gives the empty
  // session id refused below.
  const auto sessionId = text.substr(second + 1);
  if (!ConnectorRef::isValidAcpId(connectorId) || sessionId.empty()) {
    return std::nullopt;
  }
  return Parts{std::string(connectorId), std::string(sessionId)};
}

} // namespace AcpTaskID

// ---- TaskRecord -----------------------------------------------------------------------------

std::size_t TaskRecord::hashValue() const {
  // Takes the same members as toJSON, in the same order. The lists are kept by hand, so a new
  // member has to be added here, in toJSON and in fromJSON.
  return WireHasher()
      .add(id)
      .add(agentId)
      .add(source)
      .add(title)
      .add(projectPath)
      .add(projectName)
      .add(status)
      .add(lastMessage)
      .add(pendingRequest)
      .add(origin)
      .add(controllable)
      .add(startedAt)
      .add(updatedAt)
      .add(artifacts)
      .add(outsideProject)
      .add(worktreePath)
      .add(systemPermission)
      .add(connectorId)
      .add(model)
      .add(effort)
      .add(autoApprove)
      .add(diagnosis)
      .value();
}

Json TaskRecord::toJSON() const {
  return JSONObjectWriter()
      .set("id", id)
      .set("agentId", agentId)
      .set("source", source)
      .set("title", title)
      .set("projectPath", projectPath)
      .set("projectName", projectName)
      .set("status", status)
      .set("lastMessage", lastMessage)
      .set("pendingRequest", pendingRequest)
      .set("origin", origin)
      .set("controllable", controllable)
      .set("startedAt", startedAt)
      .set("updatedAt", updatedAt)
      .set("artifacts", artifacts)
      .set("outsideProject", outsideProject)
      .set("worktreePath", worktreePath)
      .set("systemPermission", systemPermission)
      .set("connectorId", connectorId)
      .set("model", model)
      .set("effort", effort)
      .set("autoApprove", autoApprove)
      .set("diagnosis", diagnosis)
      .take();
}

TaskRecord TaskRecord::fromJSON(const JSONReader &in) {
  TaskRecord task;
  task.id = in.required<std::string>("id");
  task.agentId = in.required<std::string>("agentId");
  task.source = in.required<TaskSource>("source");
  task.title = in.required<std::string>("title");
  task.projectPath = in.required<std::string>("projectPath");
  task.projectName = in.required<std::string>("projectName");
  task.status = in.required<TaskStatus>("status");
  task.lastMessage = in.optional<std::string>("lastMessage");
  task.pendingRequest = in.optional<PendingRequest>("pendingRequest");
  task.origin = in.required<TaskOrigin>("origin");
  task.controllable = in.required<bool>("controllable");
  task.startedAt = in.required<std::string>("startedAt");
  task.updatedAt = in.required<std::string>("updatedAt");
  task.artifacts = in.optional<std::vector<Artifact>>("artifacts");
  task.outsideProject = in.optional<bool>("outsideProject");
  task.worktreePath = in.optional<std::string>("worktreePath");
  task.systemPermission = in.optional<SystemPermissionNotice>("systemPermission");
  task.connectorId = in.optional<std::string>("connectorId");
  task.model = in.optional<std::string>("model");
  task.effort = in.optional<std::string>("effort");
  task.autoApprove = in.optional<bool>("autoApprove");
  task.diagnosis = in.optional<FailureDiagnosis>("diagnosis");

  // The record is filled by now, so the checks can look across members. Model and effort are
  // optional, and only present values are tested.
  if (task.model && !ModelOption::isValidId(*task.model)) {
    in.fail("model", "invalid model id");
  }
  if (task.effort && !ModelOption::isValidEffort(*task.effort)) {
    in.fail("effort", "invalid effort");
  }
  // connectorId and source must agree: acp requires a valid id, and every other source must come
  // without one. The presence test stands first so that an empty optional is not dereferenced.
  if (task.source == TaskSource::acp) {
    if (!task.connectorId || !ConnectorRef::isValidAcpId(*task.connectorId)) {
      in.fail("connectorId", "source acp needs a valid connectorId");
    }
  } else if (task.connectorId) {
    in.fail("connectorId", "connectorId is only allowed for source acp");
  }
  return task;
}

} // namespace kestro
