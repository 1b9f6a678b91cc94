/*
 * Connects a task and the request it waits on to the shared RecordFields helpers, and adds the
 * rules that field types alone cannot express. A TaskRecord is first read field by field and then
 * passed to brokenRule, both when read from a tree and when read straight from text. The tree
 * reader names the broken rule, while the text reader only answers false. Building and splitting
 * ACP task ids is also done here, apart from the record itself.
 */
#include "protocol/records/TaskRecord.hpp"

#include "protocol/codec/RecordFields.hpp"
#include "protocol/records/AgentInfo.hpp"

namespace kestro {

// The result of fromWire is dereferenced without a check, so a new TaskSource case needs a
// ConnectorKind case with the same text before it can be passed in.
ConnectorKind connectorKind(TaskSource source) {
  // Every source has the connector kind of the same text.
  return *fromWire<ConnectorKind>(toWire(source));
}

// ---- PendingOption, PendingQuestion, PendingRequest -----------------------------------------

BOOST_DESCRIBE_STRUCT(PendingOption, (), (label, description))

std::size_t PendingOption::hashValue() const { return RecordFields::hash(*this); }

Json PendingOption::toJSON() const { return RecordFields::toJSON(*this); }

void PendingOption::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

PendingOption PendingOption::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PendingOption>(in);
}

bool PendingOption::readJSON(JSONTextReader &in, PendingOption &out) {
  return RecordFields::read(in, out);
}

// False is stored as an absent `multiSelect`. A question made with false therefore does not equal
// one holding an explicit false, though allowsMultiple() answers the same for both. The option
// count is not cut here.
PendingQuestion PendingQuestion::make(std::string id, std::string question,
                                      std::optional<std::string> header, bool multiSelect,
                                      std::vector<PendingOption> options) {
  return PendingQuestion{std::move(id), std::move(question), std::move(header),
                         multiSelect ? std::optional<bool>(true) : std::nullopt,
                         std::move(options)};
}

BOOST_DESCRIBE_STRUCT(PendingQuestion, (), (id, question, header, multiSelect, options))

std::size_t PendingQuestion::hashValue() const { return RecordFields::hash(*this); }

Json PendingQuestion::toJSON() const { return RecordFields::toJSON(*this); }

void PendingQuestion::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

PendingQuestion PendingQuestion::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PendingQuestion>(in);
}

bool PendingQuestion::readJSON(JSONTextReader &in, PendingQuestion &out) {
  return RecordFields::read(in, out);
}

BOOST_DESCRIBE_STRUCT(PendingRequest, (), (id, kind, summary, detail, question, questions))

std::size_t PendingRequest::hashValue() const { return RecordFields::hash(*this); }

Json PendingRequest::toJSON() const { return RecordFields::toJSON(*this); }

void PendingRequest::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

PendingRequest PendingRequest::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<PendingRequest>(in);
}

bool PendingRequest::readJSON(JSONTextReader &in, PendingRequest &out) {
  return RecordFields::read(in, out);
}

// ---- AcpTaskId ------------------------------------------------------------------------------

namespace AcpTaskId {

// The connector id must hold no colon, because parse ends it at the first colon after the prefix.
// A session id may hold them: "demo" and "s:1" give "acp:demo:s:1".
std::string make(std::string_view connectorId, std::string_view sessionId) {
  std::string text = "acp:";
  text += connectorId;
  text += ':';
  text += sessionId;
  return text;
}

std::optional<Parts> parse(std::string_view text) {
  // For "acp:demo:s:1" the colons found are at 3 and 8, so the connector id is the 4 characters
  // from 4, "demo", and the session id is everything from 9, "s:1".
  const auto first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != "acp") {
    return std::nullopt;
  }
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  const auto connectorId = text.substr(first + 1, second - first - 1);
  const auto sessionId = text.substr(second + 1);
  // An empty session id is refused here, so "acp:demo:" gives nothing although both colons are
  // present.
  if (!ConnectorRef::isValidAcpId(connectorId) || sessionId.empty()) {
    return std::nullopt;
  }
  return Parts{std::string(connectorId), std::string(sessionId)};
}

} // namespace AcpTaskId

// ---- TaskRecord -----------------------------------------------------------------------------

BOOST_DESCRIBE_STRUCT(TaskRecord, (),
                      (id, agentId, source, title, projectPath, projectName, status, lastMessage,
                       pendingRequest, origin, controllable, startedAt, updatedAt, artifacts,
                       outsideProject, worktreePath, systemPermission, connectorId, model, effort,
                       autoApprove, diagnosis))

std::size_t TaskRecord::hashValue() const { return RecordFields::hash(*this); }

Json TaskRecord::toJSON() const { return RecordFields::toJSON(*this); }

void TaskRecord::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

namespace {

struct BrokenRule {
  const char *key;
  const char *message;
};

// The first rule beyond presence and type that the task breaks.
std::optional<BrokenRule> brokenRule(const TaskRecord &task) {
  // Absent model and effort pass, and only a present value is checked. The order matters when
  // several rules are broken, since just the first one found is returned.
  if (task.model && !ModelOption::isValidId(*task.model)) {
    return BrokenRule{"model", "invalid model id"};
  }
  if (task.effort && !ModelOption::isValidEffort(*task.effort)) {
    return BrokenRule{"effort", "invalid effort"};
  }
  // The rule works both ways: an acp task without a valid connector id is refused, and so is a
  // task of another source that carries one, even a valid one.
  if (task.source == TaskSource::acp) {
    if (!task.connectorId || !ConnectorRef::isValidAcpId(*task.connectorId)) {
      return BrokenRule{"connectorId", "source acp needs a valid connectorId"};
    }
  } else if (task.connectorId) {
    return BrokenRule{"connectorId", "connectorId is only allowed for source acp"};
  }
  return std::nullopt;
}

} // namespace

TaskRecord TaskRecord::fromJSON(const JSONReader &in) {
  TaskRecord task = RecordFields::fromJSON<TaskRecord>(in);
  // The rules need the complete task, because whether `connectorId` may be present depends on
  // `source`.
  if (auto broken = brokenRule(task)) {
    in.fail(broken->key, broken->message);
  }
  return task;
}

// A broken rule is reported by the tree.
bool TaskRecord::readJSON(JSONTextReader &in, TaskRecord &out) {
  // The rules run only after the fields were read. When a rule fails, `out` already holds the
  // decoded task, so a caller must go by the result and not by the contents of `out`.
  return RecordFields::read(in, out) && !brokenRule(out);
}

} // namespace kestro
