/*
 * Seals records for the relay and opens them again: each wrapper keeps some ids and times in the
 * clear beside one sealed text that holds the whole value. Sealing passes a SealingContext built
 * from those ids; opening rebuilds it from the clear fields, then compares the opened value with
 * them and throws on a mismatch. SealedSnapshot does this for each record of a snapshot, and
 * SealedEvent for the one payload its kind names. agentFrameText is the last step, from a sealed
 * event to the text of an AgentFrame.
 */
#include "protocol/relay/SealedEvent.hpp"

#include <map>
#include <utility>

#include "protocol/codec/RecordFields.hpp"
#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro {

// ---- SealedAgent ----------------------------------------------------------------------------

SealedAgent SealedAgent::seal(const AgentInfo &agent, const Sealer &sealer) {
  // The agent is sealed whole, so its id, online state and last-seen time exist twice: in the
  // clear here and inside the sealed text. The clear state can thus change without sealing the
  // agent again.
  return SealedAgent{agent.agentId, agent.online, agent.lastSeenAt,
                     sealer.sealValue(agent, SealingContext::agent(agent.agentId))};
}

AgentInfo SealedAgent::open(const Sealer &sealer) const {
  // An agent without a sealed text still opens, as a placeholder built from the clear fields. The
  // sealer is not used, the platform is set to macos, and the other fields keep the defaults of
  // AgentInfo.
  if (!sealed) {
    AgentInfo placeholder;
    placeholder.agentId = agentId;
    placeholder.platform = AgentPlatformCase::macos;
    placeholder.online = online;
    placeholder.lastSeenAt = lastSeenAt;
    return placeholder;
  }
  auto agent = sealer.openValue<AgentInfo>(*sealed, SealingContext::agent(agentId));
  // Checked after opening, so that an agent sealed with one id is not returned under another.
  if (agent.agentId != agentId) {
    throw SealingError::mismatch("agentId");
  }
  // The clear values win over the sealed ones: an agent sealed while online, whose clear `online`
  // is now false, opens as offline. Dropping these two lines would return the state at the time of
  // sealing.
  agent.online = online;
  agent.lastSeenAt = lastSeenAt;
  return agent;
}

// RecordFields hashes, writes and reads the members named here, under these names. A field added
// to the struct but not to this list takes part in none of the three, though the reader of the
// struct sees it.
BOOST_DESCRIBE_STRUCT(SealedAgent, (), (agentId, online, lastSeenAt, sealed))

std::size_t SealedAgent::hashValue() const { return RecordFields::hash(*this); }

Json SealedAgent::toJSON() const { return RecordFields::toJSON(*this); }

void SealedAgent::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedAgent SealedAgent::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedAgent>(in);
}

bool SealedAgent::readJSON(JSONTextReader &in, SealedAgent &out) {
  return RecordFields::read(in, out);
}

// ---- SealedTask -----------------------------------------------------------------------------

SealedTask SealedTask::seal(const TaskRecord &task, const Sealer &sealer) {
  // The context takes the agent id before the task id. Both `open` overloads build it in the same
  // order, and they have to: a task is opened under the context it was sealed with.
  return SealedTask{task.id, task.agentId, task.updatedAt,
                    sealer.sealValue(task, SealingContext::task(task.agentId, task.id))};
}

namespace {

// The last step of both `open` overloads. It takes the task by value and hands it back, so an
// opened task is moved through, not copied. Of `sealed` it reads the clear fields only, because
// the rvalue overload has given the sealed text away by then.
TaskRecord checkedTask(const SealedTask &sealed, TaskRecord task) {
  if (task.id != sealed.id || task.agentId != sealed.agentId) {
    throw SealingError::mismatch("task id");
  }
  // Must match exactly, unlike the times of SealedAgent, where the clear value replaces the sealed
  // one. A clear time later than the sealed one is refused, not taken over.
  if (task.updatedAt != sealed.updatedAt) {
    throw SealingError::mismatch("updatedAt");
  }
  return task;
}

} // namespace

// Leaves the wrapper whole, so it can be opened again.
TaskRecord SealedTask::open(const Sealer &sealer) const & {
  return checkedTask(*this,
                     sealer.openValue<TaskRecord>(sealed, SealingContext::task(agentId, id)));
}

// Chosen for a wrapper that is given up, as in std::move(task).open(sealer). It hands the sealed
// text to the sealer instead of keeping it, so the wrapper is not to be opened a second time; its
// ids and time stay usable.
TaskRecord SealedTask::open(const Sealer &sealer) && {
  // Built before the call, so the context is complete before the sealed text is handed over.
  const std::string aad = SealingContext::task(agentId, id);
  return checkedTask(*this, sealer.openValue<TaskRecord>(std::move(sealed), aad));
}

BOOST_DESCRIBE_STRUCT(SealedTask, (), (id, agentId, updatedAt, sealed))

std::size_t SealedTask::hashValue() const { return RecordFields::hash(*this); }

Json SealedTask::toJSON() const { return RecordFields::toJSON(*this); }

void SealedTask::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedTask SealedTask::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedTask>(in);
}

bool SealedTask::readJSON(JSONTextReader &in, SealedTask &out) {
  return RecordFields::read(in, out);
}

// ---- SealedProjects -------------------------------------------------------------------------

SealedProjects SealedProjects::seal(const std::vector<Project> &projects, std::string_view agentId,
                                    const Sealer &sealer) {
  // One sealed text holds the whole list, and an empty list is sealed like any other. Each project
  // has to carry this agentId: that is not checked here, but `opened` throws at the first one that
  // differs.
  return SealedProjects{std::string(agentId),
                        sealer.sealValue(projects, SealingContext::projects(agentId))};
}

std::vector<Project> SealedProjects::opened(const Sealer &sealer) const {
  auto projects = sealer.openValue<std::vector<Project>>(sealed, SealingContext::projects(agentId));
  // A single project of another agent refuses the whole group; an empty group passes.
  for (const auto &project : projects) {
    if (project.agentId != agentId) {
      throw SealingError::mismatch("project agentId");
    }
  }
  return projects;
}

BOOST_DESCRIBE_STRUCT(SealedProjects, (), (agentId, sealed))

std::size_t SealedProjects::hashValue() const { return RecordFields::hash(*this); }

Json SealedProjects::toJSON() const { return RecordFields::toJSON(*this); }

void SealedProjects::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedProjects SealedProjects::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedProjects>(in);
}

bool SealedProjects::readJSON(JSONTextReader &in, SealedProjects &out) {
  return RecordFields::read(in, out);
}

// ---- SealedMessages -------------------------------------------------------------------------

SealedMessages SealedMessages::seal(const TaskMessages &page, const Sealer &sealer) {
  // The wrapper takes the task id first and the context takes the agent id first. Swapping either
  // pair would give wrong clear ids or a context that `open` does not rebuild.
  return SealedMessages{
      page.taskId, page.agentId, page.fetchedAt,
      sealer.sealValue(page, SealingContext::messages(page.agentId, page.taskId))};
}

namespace {

// The counterpart of checkedTask for message pages, used by both overloads. It compares the two
// ids and returns the page with the fetchedAt that was sealed in it.
TaskMessages checkedMessages(const SealedMessages &sealed, TaskMessages page) {
  if (page.taskId != sealed.taskId || page.agentId != sealed.agentId) {
    throw SealingError::mismatch("messages id");
  }
  return page;
}

} // namespace

TaskMessages SealedMessages::open(const Sealer &sealer) const & {
  return checkedMessages(
      *this, sealer.openValue<TaskMessages>(sealed, SealingContext::messages(agentId, taskId)));
}

// As with SealedTask, this overload uses up the sealed text, and the check afterwards needs only
// the ids.
TaskMessages SealedMessages::open(const Sealer &sealer) && {
  const std::string aad = SealingContext::messages(agentId, taskId);
  return checkedMessages(*this, sealer.openValue<TaskMessages>(std::move(sealed), aad));
}

BOOST_DESCRIBE_STRUCT(SealedMessages, (), (taskId, agentId, fetchedAt, sealed))

std::size_t SealedMessages::hashValue() const { return RecordFields::hash(*this); }

Json SealedMessages::toJSON() const { return RecordFields::toJSON(*this); }

void SealedMessages::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedMessages SealedMessages::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedMessages>(in);
}

bool SealedMessages::readJSON(JSONTextReader &in, SealedMessages &out) {
  return RecordFields::read(in, out);
}

// ---- SealedResult ---------------------------------------------------------------------------

SealedResult SealedResult::seal(const CommandResult &result, const Sealer &sealer) {
  // The clear error stays empty even for a failed command: its own error is part of the sealed
  // result. The clear one is for results that have no sealed text.
  return SealedResult{result.commandId, result.finishedAt,
                      sealer.sealValue(result, SealingContext::result(result.commandId)),
                      std::nullopt};
}

CommandResult SealedResult::open(const Sealer &sealer) const {
  // Without a sealed text the result opens as a failed command, not as an exception, so callers
  // handle it like any other failure. With commandId "c1" and no error set, this gives ok false
  // and error "relay"; an error that is set is passed on unchanged.
  if (!sealed) {
    CommandResult failed;
    failed.commandId = commandId;
    failed.ok = false;
    failed.error = error.value_or("relay");
    failed.finishedAt = finishedAt;
    return failed;
  }
  auto result = sealer.openValue<CommandResult>(*sealed, SealingContext::result(commandId));
  // The id ties the result to the command that asked for it, so a result for another command is
  // refused.
  if (result.commandId != commandId) {
    throw SealingError::mismatch("commandId");
  }
  return result;
}

BOOST_DESCRIBE_STRUCT(SealedResult, (), (commandId, finishedAt, sealed, error))

std::size_t SealedResult::hashValue() const { return RecordFields::hash(*this); }

Json SealedResult::toJSON() const { return RecordFields::toJSON(*this); }

void SealedResult::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedResult SealedResult::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedResult>(in);
}

bool SealedResult::readJSON(JSONTextReader &in, SealedResult &out) {
  return RecordFields::read(in, out);
}

// ---- SealedNotify ---------------------------------------------------------------------------

SealedNotify SealedNotify::seal(const Notify &notify, std::string_view agentId,
                                const Sealer &sealer) {
  // The agent id comes from the caller and goes into both the clear field and the context; `open`
  // needs it from the clear field to rebuild that context.
  return SealedNotify{notify.taskId, std::string(agentId), notify.category, notify.requestId,
                      sealer.sealValue(notify, SealingContext::notify(agentId, notify.taskId))};
}

Notify SealedNotify::open(const Sealer &sealer) const {
  auto notify = sealer.openValue<Notify>(sealed, SealingContext::notify(agentId, taskId));
  // The task id and the category are compared with the opened notify. The agent id takes part
  // through the context alone.
  if (notify.taskId != taskId || notify.category != category) {
    throw SealingError::mismatch("notify");
  }
  return notify;
}

BOOST_DESCRIBE_STRUCT(SealedNotify, (), (taskId, agentId, category, requestId, sealed))

std::size_t SealedNotify::hashValue() const { return RecordFields::hash(*this); }

Json SealedNotify::toJSON() const { return RecordFields::toJSON(*this); }

void SealedNotify::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedNotify SealedNotify::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedNotify>(in);
}

bool SealedNotify::readJSON(JSONTextReader &in, SealedNotify &out) {
  return RecordFields::read(in, out);
}

// ---- SealedSnapshot -------------------------------------------------------------------------

SealedSnapshot SealedSnapshot::seal(const Snapshot &snapshot, const Sealer &sealer) {
  // Projects grouped by agent id in order of first appearance, then every agent of the snapshot
  // not seen yet with an empty group.
  std::vector<std::string> order;
  // The map finds a group by agent id but iterates in id order, which is why `order` keeps the
  // sequence separately.
  std::map<std::string, std::vector<Project>> groups;
  // Returns the group of an agent, adding an empty one and noting its place on first use. The
  // reference stays valid while other groups are added, since std::map does not move its elements.
  auto groupOf = [&](const std::string &agentId) -> std::vector<Project> & {
    auto [it, added] = groups.try_emplace(agentId);
    if (added) {
      order.push_back(agentId);
    }
    return it->second;
  };
  for (const auto &project : snapshot.projects) {
    groupOf(project.agentId).push_back(project);
  }
  // Called only for its side effect. With projects of agents b, a, b and agents a and c, `order`
  // becomes b, a, c, and c gets an empty group.
  for (const auto &agent : snapshot.agents) {
    groupOf(agent.agentId);
  }

  SealedSnapshot out;
  for (const auto &agent : snapshot.agents) {
    out.agents.push_back(SealedAgent::seal(agent, sealer));
  }
  out.tasks.reserve(snapshot.tasks.size());
  for (const auto &task : snapshot.tasks) {
    out.tasks.push_back(SealedTask::seal(task, sealer));
  }
  // Each id in `order` was noted when its group was added, so the lookup finds an existing group
  // and inserts nothing.
  for (const auto &agentId : order) {
    out.projects.push_back(SealedProjects::seal(groups[agentId], agentId, sealer));
  }
  for (const auto &result : snapshot.recentResults) {
    out.recentResults.push_back(SealedResult::seal(result, sealer));
  }
  for (const auto &page : snapshot.recentMessages) {
    out.recentMessages.push_back(SealedMessages::seal(page, sealer));
  }
  // The sequence number and the time stay in the clear and are copied as they are, here and in
  // `open`.
  out.seq = snapshot.seq;
  out.generatedAt = snapshot.generatedAt;
  return out;
}

// All or nothing: the first record that does not open throws, and no partial snapshot is returned.
// The records are opened through their const overloads, so the sealed snapshot is left unchanged.
Snapshot SealedSnapshot::open(const Sealer &sealer) const {
  Snapshot out;
  for (const auto &agent : agents) {
    out.agents.push_back(agent.open(sealer));
  }
  // Reserved once: a snapshot can hold thousands of tasks, and each regrowth moves them all.
  out.tasks.reserve(tasks.size());
  for (const auto &task : tasks) {
    out.tasks.push_back(task.open(sealer));
  }
  for (const auto &group : projects) {
    // The groups are laid end to end, so projects come back grouped by agent, not in their order
    // before sealing: a1, b1, a2 returns as a1, a2, b1. An empty group adds nothing.
    auto opened = group.opened(sealer);
    // The opened list is a local about to go away, so its projects are moved out of it.
    out.projects.insert(out.projects.end(), std::make_move_iterator(opened.begin()),
                        std::make_move_iterator(opened.end()));
  }
  for (const auto &result : recentResults) {
    out.recentResults.push_back(result.open(sealer));
  }
  for (const auto &page : recentMessages) {
    out.recentMessages.push_back(page.open(sealer));
  }
  out.seq = seq;
  out.generatedAt = generatedAt;
  return out;
}

BOOST_DESCRIBE_STRUCT(SealedSnapshot, (),
                      (agents, tasks, projects, recentResults, recentMessages, seq, generatedAt))

std::size_t SealedSnapshot::hashValue() const { return RecordFields::hash(*this); }

Json SealedSnapshot::toJSON() const { return RecordFields::toJSON(*this); }

void SealedSnapshot::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedSnapshot SealedSnapshot::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedSnapshot>(in);
}

bool SealedSnapshot::readJSON(JSONTextReader &in, SealedSnapshot &out) {
  return RecordFields::read(in, out);
}

// ---- SealedCommand --------------------------------------------------------------------------

SealedCommand SealedCommand::seal(const Command &command, const Sealer &sealer) {
  // The whole command is sealed, and its id, agent id and creation time are repeated in the clear.
  // The context again takes the agent id first.
  return SealedCommand{
      command.id, command.agentId, command.createdAt,
      sealer.sealValue(command, SealingContext::command(command.agentId, command.id))};
}

Command SealedCommand::open(const Sealer &sealer) const {
  auto command = sealer.openValue<Command>(sealed, SealingContext::command(agentId, id));
  // Compared before the time, so a command with both wrong is reported by its id.
  if (command.id != id || command.agentId != agentId) {
    throw SealingError::mismatch("command id");
  }
  // The clear creation time has to equal the sealed one, so code that goes by the clear time and
  // code that opens the command see the same value.
  if (command.createdAt != createdAt) {
    throw SealingError::mismatch("createdAt");
  }
  return command;
}

BOOST_DESCRIBE_STRUCT(SealedCommand, (), (id, agentId, createdAt, sealed))

std::size_t SealedCommand::hashValue() const { return RecordFields::hash(*this); }

Json SealedCommand::toJSON() const { return RecordFields::toJSON(*this); }

void SealedCommand::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

SealedCommand SealedCommand::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<SealedCommand>(in);
}

bool SealedCommand::readJSON(JSONTextReader &in, SealedCommand &out) {
  return RecordFields::read(in, out);
}

// ---- SealedEvent ----------------------------------------------------------------------------

namespace {

// Tells whether the payload that the kind names is present; other payloads do not matter. `open`
// and the writers call it before they use that payload. The switch has no default, which lets a
// compiler warn about a kind without a case, and a value outside the enum gives false.
bool hasPayloadOfKind(const SealedEvent &event) {
  switch (event.kind) {
  case Event::Kind::snapshot:
    return event.snapshot.has_value();
  case Event::Kind::taskUpdated:
    return event.task.has_value();
  case Event::Kind::taskRemoved:
    return event.taskId.has_value();
  case Event::Kind::commandResult:
    return event.commandResult.has_value();
  case Event::Kind::notify:
    return event.notify.has_value();
  case Event::Kind::taskMessages:
    return event.taskMessages.has_value();
  }
  return false;
}

// The event with only the payload of its kind kept.
SealedEvent keepingPayloadOfKind(SealedEvent event) {
  // Starts from a new event, so whatever is not moved over is dropped: kind taskRemoved with a
  // task id and a stray task keeps the id alone. It does not check that the kept payload exists;
  // its callers do so first.
  SealedEvent out{event.kind};
  switch (event.kind) {
  case Event::Kind::snapshot:
    out.snapshot = std::move(event.snapshot);
    break;
  case Event::Kind::taskUpdated:
    out.task = std::move(event.task);
    break;
  case Event::Kind::taskRemoved:
    out.taskId = std::move(event.taskId);
    break;
  case Event::Kind::commandResult:
    out.commandResult = std::move(event.commandResult);
    break;
  case Event::Kind::notify:
    out.notify = std::move(event.notify);
    break;
  case Event::Kind::taskMessages:
    out.taskMessages = std::move(event.taskMessages);
    break;
  }
  return out;
}

} // namespace

// Seals the payload that the kind names and ignores any other the event holds; without that
// payload it throws an EncodingError. The agentId argument serves notify and taskMessages;
// snapshot, task and result are sealed with the ids they carry themselves.
SealedEvent SealedEvent::seal(const Event &event, std::string_view agentId,
                              const PairSealer &sealer) {
  SealedEvent out{event.kind};
  // A lambda, so the error and its message are built only when a payload is really missing.
  auto missing = [&] { return EncodingError({}, Event::missingPayloadMessage(event.kind), event); };
  switch (event.kind) {
  case Event::Kind::snapshot:
    if (!event.snapshot) {
      throw missing();
    }
    out.snapshot = SealedSnapshot::seal(*event.snapshot, sealer.content);
    break;
  case Event::Kind::taskUpdated:
    if (!event.task) {
      throw missing();
    }
    out.task = SealedTask::seal(*event.task, sealer.content);
    break;
  case Event::Kind::taskRemoved:
    if (!event.taskId) {
      throw missing();
    }
    // Just an id, which the other wrappers also carry in the clear, so there is nothing to seal.
    out.taskId = event.taskId;
    break;
  case Event::Kind::commandResult:
    if (!event.commandResult) {
      throw missing();
    }
    out.commandResult = SealedResult::seal(*event.commandResult, sealer.content);
    break;
  case Event::Kind::notify:
    if (!event.notify) {
      throw missing();
    }
    // The one payload sealed with the `notify` sealer of the pair; the others use `content`.
    // `open` has to make the same choice.
    out.notify = SealedNotify::seal(*event.notify, agentId, sealer.notify);
    break;
  case Event::Kind::taskMessages: {
    if (!event.taskMessages) {
      throw missing();
    }
    // Copied because the event is const and the page's agent id is replaced by the caller's. This
    // has to happen before sealing, so that the sealed page, the clear field and the context name
    // the same agent.
    TaskMessages page = *event.taskMessages;
    page.agentId = std::string(agentId);
    out.taskMessages = SealedMessages::seal(page, sealer.content);
    break;
  }
  }
  return out;
}

Event SealedEvent::open(const PairSealer &sealer) const & {
  // Has to come before the switch, whose cases dereference their payload without a further check.
  // The error points at the key "kind", as it does when fromJSON finds the same fault.
  if (!hasPayloadOfKind(*this)) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {std::string("kind")},
                        Event::missingPayloadMessage(kind));
  }
  // The opened payload is placed straight into the one event returned.
  Event event{kind};
  switch (kind) {
  case Event::Kind::snapshot:
    event.snapshot.emplace(snapshot->open(sealer.content));
    break;
  case Event::Kind::taskUpdated:
    event.task.emplace(task->open(sealer.content));
    break;
  case Event::Kind::taskRemoved:
    event.taskId.emplace(*taskId);
    break;
  case Event::Kind::commandResult:
    event.commandResult.emplace(commandResult->open(sealer.content));
    break;
  case Event::Kind::notify:
    // Opened with the sealer that `seal` used for it.
    event.notify.emplace(notify->open(sealer.notify));
    break;
  case Event::Kind::taskMessages:
    event.taskMessages.emplace(taskMessages->open(sealer.content));
    break;
  }
  return event;
}

// Opens an event that is given up. Tasks and message pages have an `open` that uses up their
// sealed text, so these two kinds are handled here and the rest go to the const overload.
Event SealedEvent::open(const PairSealer &sealer) && {
  // A missing task does not fail here: it falls through to the const overload, which throws the
  // error for a missing payload.
  if (kind == Event::Kind::taskUpdated && task) {
    Event event{kind};
    event.task.emplace(std::move(*task).open(sealer.content));
    return event;
  }
  if (kind == Event::Kind::taskMessages && taskMessages) {
    Event event{kind};
    event.taskMessages.emplace(std::move(*taskMessages).open(sealer.content));
    return event;
  }
  // as_const states plainly that the const overload is meant, which copies what it needs.
  return std::as_const(*this).open(sealer);
}

Json SealedEvent::toJSON() const {
  // Checked before anything is written, so an event without its payload gives an error and not an
  // object with just a kind.
  if (!hasPayloadOfKind(*this)) {
    throw EncodingError({}, Event::missingPayloadMessage(kind), *this);
  }
  JSONObjectWriter out;
  out.set("kind", kind);
  switch (kind) {
  case Event::Kind::snapshot:
    out.set("snapshot", snapshot);
    break;
  case Event::Kind::taskUpdated:
    out.set("task", task);
    break;
  case Event::Kind::taskRemoved:
    out.set("taskId", taskId);
    break;
  case Event::Kind::commandResult:
    out.set("commandResult", commandResult);
    break;
  case Event::Kind::notify:
    out.set("notify", notify);
    break;
  case Event::Kind::taskMessages:
    out.set("taskMessages", taskMessages);
    break;
  }
  return out.take();
}

void SealedEvent::writeJSON(JSONTextWriter &out) const {
  // Has to precede beginObject, or the error would leave a half-written object in the output.
  if (!hasPayloadOfKind(*this)) {
    throw EncodingError({}, Event::missingPayloadMessage(kind), *this);
  }
  // The members in key order: "commandResult" sorts before "kind", every other payload after.
  out.beginObject();
  // The kind decides the order of the two keys: a result is written as "commandResult", "kind",
  // while a task is written as "kind", "task".
  if (kind == Event::Kind::commandResult) {
    out.key("commandResult");
    writeJSONValue(*commandResult, out);
  }
  out.key("kind");
  writeJSONValue(kind, out);
  switch (kind) {
  case Event::Kind::snapshot:
    out.key("snapshot");
    writeJSONValue(*snapshot, out);
    break;
  case Event::Kind::taskUpdated:
    out.key("task");
    writeJSONValue(*task, out);
    break;
  case Event::Kind::taskRemoved:
    out.key("taskId");
    writeJSONValue(*taskId, out);
    break;
  // Nothing left to do: this payload went out before the kind.
  case Event::Kind::commandResult:
    break;
  case Event::Kind::notify:
    out.key("notify");
    writeJSONValue(*notify, out);
    break;
  case Event::Kind::taskMessages:
    out.key("taskMessages");
    writeJSONValue(*taskMessages, out);
    break;
  }
  out.endObject();
}

SealedEvent SealedEvent::fromJSON(const JSONReader &in) {
  // Each key is read once: the sealed texts move out of a document the decode owns.
  SealedEvent event{in.take<Event::Kind>("kind")};
  // All six payloads are read whatever the kind, and those that do not belong to it are dropped at
  // the end.
  event.snapshot = in.takeOptional<SealedSnapshot>("snapshot");
  event.task = in.takeOptional<SealedTask>("task");
  event.taskId = in.takeOptional<std::string>("taskId");
  event.commandResult = in.takeOptional<SealedResult>("commandResult");
  event.notify = in.takeOptional<SealedNotify>("notify");
  event.taskMessages = in.takeOptional<SealedMessages>("taskMessages");
  // Done before the trimming, which would otherwise pass on an event without a payload.
  if (!hasPayloadOfKind(event)) {
    in.fail("kind", Event::missingPayloadMessage(event.kind));
  }
  return keepingPayloadOfKind(std::move(event));
}

// As fromJSON; a repeated key and a payload without a direct reader are left to the tree.
bool SealedEvent::readJSON(JSONTextReader &in, SealedEvent &out) {
  // Records that the key was seen, since `out.kind` holds some value from the start and cannot
  // show it.
  bool kind = false;
  // Reads one payload into its optional. `out` has to arrive with its payloads empty, because one
  // already there counts as a repeated key.
  const auto payload = [&](auto &member) {
    using T = typename std::remove_cvref_t<decltype(member)>::value_type;
    if (member) {
      return false;
    }
    // A null leaves the optional empty, the same as a missing key. Otherwise the value is read in
    // place into the member, with no copy made.
    return in.null() || JSONCodec<T>::read(in, member.emplace());
  };
  const bool read = in.object([&](std::string_view key) {
    if (key == "kind") {
      // A second "kind" stops the direct read instead of replacing the first.
      if (kind) {
        return false;
      }
      kind = true;
      return JSONCodec<Event::Kind>::read(in, out.kind);
    }
    if (key == "snapshot") {
      return payload(out.snapshot);
    }
    if (key == "task") {
      return payload(out.task);
    }
    if (key == "taskId") {
      return payload(out.taskId);
    }
    if (key == "commandResult") {
      return payload(out.commandResult);
    }
    if (key == "notify") {
      return payload(out.notify);
    }
    if (key == "taskMessages") {
      return payload(out.taskMessages);
    }
    // A key that is not known here also ends the direct read; it is not skipped.
    return false;
  });
  // The keys may come in any order, so whether the payload fits the kind can be judged only after
  // the whole object. On false, `out` may be partly filled and is not to be used.
  if (!read || !kind || !hasPayloadOfKind(out)) {
    return false;
  }
  // Each has_value counts as 0 or 1. A task beside a null notify gives 1 and stays as it is; a
  // task beside a task id gives 2 and is trimmed to the one its kind names.
  const int payloads = out.snapshot.has_value() + out.task.has_value() + out.taskId.has_value() +
                       out.commandResult.has_value() + out.notify.has_value() +
                       out.taskMessages.has_value();
  if (payloads > 1) {
    out = keepingPayloadOfKind(std::move(out));
  }
  return true;
}

// ---- The frame of an event given up -----------------------------------------------------------

// Written straight from the event: each sealed text is copied once, into the frame's text.
std::string agentFrameText(SealedEvent event) {
  // Room for the sealed texts and the keys and ids around them, so the text grows at most once.
  std::size_t sealedLength = 0;
  // Every payload present is measured, not just the one of the kind. This has to be done before
  // the event is moved into the frame below.
  if (event.task) {
    sealedLength += event.task->sealed.text.size();
  }
  if (event.commandResult) {
    // A result may have no sealed text, and then it adds nothing.
    sealedLength += event.commandResult->sealed ? event.commandResult->sealed->text.size() : 0;
  }
  if (event.notify) {
    sealedLength += event.notify->sealed.text.size();
  }
  if (event.taskMessages) {
    sealedLength += event.taskMessages->sealed.text.size();
  }
  std::string text;
  // The 256 bytes are for what surrounds the sealed text: a task with 1000 bytes of it reserves
  // 1256. This is a starting capacity and not a limit, since a std::string grows when more is
  // written.
  text.reserve(sealedLength + 256);
  // The event is moved into a temporary frame, which is why the function takes it by value: a
  // caller that passes an rvalue avoids a copy of the sealed text.
  ProtocolJSON::encodeInto(AgentFrame{AgentFrame::FrameType::event, std::move(event)}, text);
  return text;
}

} // namespace kestro
