/*
 * Keeps the connector's Claude sessions in memory by session id and turns them into task records
 * for the store. Hook events come in through `apply`, transcript summaries through `adopt` and
 * recorded titles through `applyAppTitle`; the first two change only the table, apart from
 * pruning, so a `publish` must follow before the store shows the change. Updates are told apart by
 * how much they may overwrite: events change a session freely, while summaries mostly fill gaps.
 * Times are kept as text and compared as text, which relies on the timestamp format sorting in
 * time order.
 */
#include "connectors/claude/ClaudeSessionTable.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/ConnectorRef.hpp"

namespace kestro {

// Leaving `failed` drops the diagnosis, so an old one cannot reappear with a later failure.
// Entering `failed` does not set one; that is left to the caller.
void ClaudeSessionTable::Session::setStatus(TaskStatus next) {
  status = next;
  if (next != TaskStatus::failed) {
    failureDiagnosis.reset();
  }
}

ClaudeSessionTable::ClaudeSessionTable(std::shared_ptr<TaskStore> store,
                                       std::shared_ptr<Clock> clock,
                                       std::shared_ptr<ClaudeModelOffer> offer)
    : store_(std::move(store)), clock_(std::move(clock)), offer_(std::move(offer)) {}

// The pointer leads to the table's own entry, so writes through it take effect at once. It must
// not be used after the session is erased, which pruning in `apply` can do.
ClaudeSessionTable::Session *ClaudeSessionTable::find(const std::string &id) {
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

const ClaudeSessionTable::Session *ClaudeSessionTable::find(const std::string &id) const {
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

// Replaces the whole entry as given, without touching `updatedAt`, pruning or publishing.
void ClaudeSessionTable::put(const std::string &id, Session session) {
  sessions_[id] = std::move(session);
}

void ClaudeSessionTable::apply(const ClaudeHookEvent &event, const Change &change) {
  // Without this check a late event for a superseded id would create the session anew below.
  if (superseded_.contains(event.sessionId)) {
    return;
  }
  auto found = sessions_.find(event.sessionId);
  const bool wasMidTurn = found != sessions_.end() && found->second.isMidTurn();
  // The change works on a copy that is stored only at the end, so a `change` that throws leaves
  // the table as it was.
  Session session = found != sessions_.end()
                        ? found->second
                        : makeSession(event.sessionId, event.cwd, TaskOrigin::desktop);
  // Events without a path keep the one already known.
  if (event.transcriptPath && !event.transcriptPath->empty()) {
    session.transcriptPath = event.transcriptPath;
  }
  change(session, event);
  const WallTime current = clock_->wallNow();
  // Set only on the step into a turn: if a turn begins at 10:00 and another event arrives within
  // it at 10:05, the start stays 10:00.
  if (session.isMidTurn() && !wasMidTurn) {
    session.turnStartedAt = current;
  }
  session.updatedAt = ProtocolJSON::timestamp(current);
  sessions_[event.sessionId] = std::move(session);
  pruneIfNeeded();
  // Called last, so the listener finds the table already updated and pruned.
  if (applied_) {
    applied_(event);
  }
}

ClaudeHookEvent ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind kind,
                                              const std::string &sessionId,
                                              const std::string &cwd) {
  Json payload = {{"hook_event_name", std::string(toWire(kind))}, {"session_id", sessionId}};
  // An unknown folder is left out of the payload instead of being sent as an empty text.
  if (!cwd.empty()) {
    payload["cwd"] = cwd;
  }
  auto event = ClaudeHookEvent::fromObject(payload);
  if (!event) {
    // Unreachable: the payload always names a known event.
    ClaudeHookEvent fallback;
    fallback.kind = kind;
    fallback.sessionId = sessionId;
    fallback.cwd = cwd;
    return fallback;
  }
  return *event;
}

std::string ClaudeSessionTable::taskIdOf(const std::string &sessionId) {
  return std::string(toWire(ConnectorKind::claude)) + ":" + sessionId;
}

std::string ClaudeSessionTable::nativeId(const std::string &taskId) {
  // Cuts at the first colon only, so "x:a:b" gives "a:b". An id without a colon is taken as a
  // native id already, while "x:" names no session and is refused.
  auto colon = taskId.find(':');
  if (colon == std::string::npos) {
    return taskId;
  }
  std::string id = taskId.substr(colon + 1);
  if (id.empty()) {
    throw ConnectorError::refusal("任务 id 不合法：" + taskId);
  }
  return id;
}

std::string ClaudeSessionTable::nowText() const {
  return ProtocolJSON::timestamp(clock_->wallNow());
}

std::string ClaudeSessionTable::folderName(const std::string &path) {
  std::string_view rest = path;
  // A closing slash would otherwise leave an empty name: "/work/app/" gives "app". Backslashes
  // count as separators too, and "/" alone gives an empty text.
  if (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  auto cut = rest.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

ClaudeSessionTable::Session ClaudeSessionTable::makeSession(const std::string &id,
                                                            const std::string &projectPath,
                                                            TaskOrigin origin) const {
  Session session;
  session.sessionId = id;
  session.projectPath = projectPath;
  session.title = folderName(projectPath);
  // Reached for an empty path or "/", so a session never starts with a blank title.
  if (session.title.empty()) {
    session.title = "Claude 会话";
  }
  session.origin = origin;
  session.startedAt = nowText();
  session.updatedAt = session.startedAt;
  return session;
}

void ClaudeSessionTable::pruneIfNeeded() {
  if (sessions_.size() <= maxSessions) {
    return;
  }
  std::vector<const Session *> order;
  for (const auto &[id, session] : sessions_) {
    order.push_back(&session);
  }
  // Oldest first, so the front of the list is what goes: with three sessions over the limit, the
  // first three are dropped.
  std::stable_sort(order.begin(), order.end(),
                   [](const Session *a, const Session *b) { return a->updatedAt < b->updatedAt; });
  // The ids are copied first because `order` points into the entries about to be erased.
  std::vector<std::string> oldest;
  for (std::size_t i = 0; i < order.size() - maxSessions; ++i) {
    oldest.push_back(order[i]->sessionId);
  }
  for (const auto &id : oldest) {
    sessions_.erase(id);
    // Removes the task at once instead of waiting for the next `publish` to reconcile it away.
    store_->remove(taskIdOf(id));
  }
}

TaskRecord ClaudeSessionTable::record(const Session &session) const {
  TaskRecord out;
  out.id = taskIdOf(session.sessionId);
  out.source = TaskSource::claude;
  out.title = session.title;
  out.projectPath = session.projectPath;
  out.projectName = folderName(session.projectPath);
  out.status = session.status;
  out.lastMessage = session.lastMessage;
  out.pendingRequest = session.pendingRequest;
  out.origin = session.origin;
  out.controllable = true;
  out.startedAt = session.startedAt;
  out.updatedAt = session.updatedAt;
  // A model chosen for the session wins over the one seen in its transcript.
  out.model = session.chosenModel ? session.chosenModel : session.model;
  out.effort = session.chosenEffort;
  if (session.status == TaskStatus::failed) {
    out.diagnosis = session.failureDiagnosis;
  }
  return out;
}

std::vector<Project> ClaudeSessionTable::projects() const {
  std::map<std::string, std::string> latest;
  for (const auto &[id, session] : sessions_) {
    if (session.projectPath.empty()) {
      continue;
    }
    auto &time = latest[session.projectPath];
    // A new path starts with an empty time, which sorts before any timestamp, so its first session
    // sets it and later ones only move it forward.
    if (time < session.updatedAt) {
      time = session.updatedAt;
    }
  }
  std::vector<Project> out;
  for (const auto &[path, time] : latest) {
    Project project;
    project.path = path;
    project.name = folderName(path);
    project.lastUsedAt = time;
    out.push_back(std::move(project));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Project &a, const Project &b) { return a.lastUsedAt > b.lastUsedAt; });
  return out;
}

void ClaudeSessionTable::publish(bool notify) {
  // The store's operations do not suspend, so one pass is whole before the next begins. The
  // table is every Claude task there is: reconciled with it, the store keeps these and drops the
  // Claude tasks the table no longer has, unless a command still holds one live. Live claims are
  // the dispatcher's, made while it hands a command over.
  std::vector<TaskRecord> records;
  records.reserve(sessions_.size());
  for (const auto &[id, session] : sessions_) {
    records.push_back(record(session));
    store_->upsert(records.back(), notify);
  }
  store_->reconcile(TaskSource::claude, records, projects());
  // The offered models are not part of the task records, so a change in them needs a snapshot of
  // its own. The flag is cleared first so that one change is broadcast once.
  if (offer_->modelsChanged()) {
    offer_->clearModelsChanged();
    store_->broadcastSnapshot();
  }
}

void ClaudeSessionTable::adopt(const ClaudeSessionHistory::Entry &entry, WallTime now) {
  const std::string started = ProtocolJSON::timestamp(entry.startedAt);
  std::optional<std::string> model;
  if (entry.model) {
    // The full name is noted even when it cannot be parsed; the session itself keeps only the
    // family.
    offer_->noteModel(*entry.model);
    if (auto parsed = ClaudeModels::parse(*entry.model)) {
      model = parsed->family;
    }
  }
  if (auto known = sessions_.find(entry.sessionId); known != sessions_.end()) {
    Session &session = known->second;
    // A higher source wins. Between equals, a newer title replaces the old one only from
    // `generated` upwards; below that the first stays.
    if (entry.title && (entry.titleSource > session.titleSource ||
                        (entry.titleSource == session.titleSource &&
                         entry.titleSource >= TitleSource::generated))) {
      session.title = *entry.title;
      session.titleSource = entry.titleSource;
    }
    // The known session may be fresher than the file, so message and model only fill gaps, the
    // start only moves earlier, and status and `updatedAt` stay untouched.
    if (!session.lastMessage) {
      session.lastMessage = entry.lastMessage;
    }
    if (!session.model) {
      session.model = model;
    }
    if (started < session.startedAt) {
      session.startedAt = started;
    }
    return;
  }
  Session session = makeSession(entry.sessionId, entry.projectPath, TaskOrigin::desktop);
  if (entry.title) {
    session.title = *entry.title;
    session.titleSource = entry.titleSource;
  }
  // A file changed exactly `idleAge` ago still counts as completed; only an older one is idle.
  session.setStatus(now - entry.updatedAt > idleAge ? TaskStatus::idle : TaskStatus::completed);
  session.lastMessage = entry.lastMessage;
  session.model = model;
  session.startedAt = started;
  // Replaces the current time set by `makeSession`; otherwise an old session would rank as the
  // newest in pruning and in the project list.
  session.updatedAt = ProtocolJSON::timestamp(entry.updatedAt);
  sessions_[entry.sessionId] = std::move(session);
}

void ClaudeSessionTable::applyAppTitle(const std::string &title, TitleSource source,
                                       const std::string &sessionId) {
  auto known = sessions_.find(sessionId);
  if (known == sessions_.end()) {
    return;
  }
  Session &session = known->second;
  // Follows the rule in `adopt`, but an equal source must also bring a different text, so reading
  // the same title again does not publish and notify.
  const bool takes =
      source > session.titleSource ||
      (source == session.titleSource && source >= TitleSource::generated && title != session.title);
  if (!takes) {
    return;
  }
  session.title = title;
  session.titleSource = source;
  publish(true);
}

} // namespace kestro
