// The session and approval tables of the OpenClaw connector: reading them from the gateway's
// payloads, and writing them to the task store as task records.

#include <algorithm>
#include <cmath>

#include "async/Clock.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/openclaw/OpenClawConnector.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::openclaw {

namespace {

// Applied in applyList after the sort by update time, so the sessions dropped over this number are
// the ones updated longest ago.
constexpr std::size_t maxListedSessions = 200;
constexpr auto listWindow = std::chrono::seconds(604800);
// Only changes how a finished session is shown: record turns completed into idle once the last
// update is more than a day old, and the stored session keeps its status.
constexpr auto completedShownFor = std::chrono::seconds(86400);

using LaxJSON::member;
using LaxJSON::textMember;

// The first member among `keys` that is a text not blank after trimming, trimmed.
std::optional<std::string> firstFilled(const Json *value,
                                       std::initializer_list<const char *> keys) {
  // A blank text counts as missing, so the search goes on. With a label of two spaces and a
  // displayName of "Build", parse gets "Build".
  for (const char *key : keys) {
    if (const std::string *text = textMember(value, key)) {
      std::string trimmedText = text::trimmed(*text);
      if (!trimmedText.empty()) {
        return trimmedText;
      }
    }
  }
  return std::nullopt;
}

// The first member among `keys` that is a non-empty text, as it is.
const std::string *
firstNonEmpty(std::initializer_list<std::pair<const Json *, const char *>> keys) {
  // The order of the pairs is the priority, and each pair names its own object, so one call can
  // look in several places. The result is not a copy: it is textMember's pointer, so callers copy
  // the text they keep.
  for (const auto &[value, key] : keys) {
    if (const std::string *text = textMember(value, key); text != nullptr && !text->empty()) {
      return text;
    }
  }
  return nullptr;
}

// Milliseconds since 1970 (a positive number) or an ISO-8601 internet date-time.
std::optional<WallTime> timeValue(const Json *value) {
  if (value == nullptr || value->is_boolean()) {
    return std::nullopt;
  }
  if (value->is_number()) {
    // Up to the last millisecond the wall clock's nanoseconds reach (the year 2262).
    static constexpr double latest =
        static_cast<double>(wallTimeReach<std::chrono::milliseconds>().count());
    const double millis = value->get<double>();
    // Written as a negation so that NaN is refused along with zero and negative numbers. The upper
    // bound has to be checked before the cast below, which would overflow the clock's nanoseconds.
    // For example, 1700000000000 becomes 2023-11-14 22:13:20 UTC, while 0 gives no time and lets
    // the caller try its next source.
    if (!(millis > 0) || !std::isfinite(millis) || millis > latest) {
      return std::nullopt;
    }
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double, std::milli>(millis)));
  }
  if (value->is_string()) {
    return parseTimestamp(value->get_ref<const std::string &>());
  }
  return std::nullopt;
}

} // namespace

// The two choices that record attaches to every approval it shows: allow this once, or allow from
// now on by way of the allowlist.
PendingQuestion OpenClawConnector::scopeQuestion() {
  PendingQuestion question;
  question.id = "scope";
  question.question = "允许范围";
  question.options = {PendingOption{"只这一次", std::nullopt},
                      PendingOption{"以后都允许", "记进白名单，同样的命令以后不再问"}};
  return question;
}

// The flag has three states: true wins over any status text, absent leaves the text to decide, and
// false only contradicts a text that claims a run is queued or going on. A text not known here
// gives idle.
TaskStatus OpenClawConnector::runStatus(const std::optional<std::string> &status,
                                        std::optional<bool> hasActiveRun) {
  if (hasActiveRun == true) {
    return TaskStatus::running;
  }
  if (!status) {
    return TaskStatus::idle;
  }
  if (*status == "queued" || *status == "running") {
    // Tests whether the flag is present, not its value. True has already returned above, so a flag
    // that is present here is false: "running" with false is interrupted, and "running" without a
    // flag is running.
    return hasActiveRun ? TaskStatus::interrupted : TaskStatus::running;
  }
  if (*status == "done") {
    return TaskStatus::completed;
  }
  if (*status == "failed" || *status == "timeout") {
    return TaskStatus::failed;
  }
  if (*status == "killed") {
    return TaskStatus::interrupted;
  }
  return TaskStatus::idle;
}

// Only a missing or empty key, or an archived flag of true, rejects a row. Everything else has a
// fallback, so a sparse row still becomes a session.
std::optional<OpenClawConnector::Session> OpenClawConnector::parse(const Json &row, WallTime now,
                                                                   const std::string &workspace) {
  const std::string *key = textMember(&row, "key");
  if (key == nullptr || key->empty()) {
    return std::nullopt;
  }
  if (const Json *archived = member(&row, "archived");
      archived != nullptr && archived->is_boolean() && archived->get<bool>()) {
    return std::nullopt;
  }
  Session session;
  session.key = *key;
  std::optional<WallTime> updated;
  // The first name with a usable time wins, not the latest of the three times. An updatedAt of 0
  // is unusable, so lastActivityAt is tried next.
  for (const char *name : {"updatedAt", "lastActivityAt", "lastInteractionAt"}) {
    if ((updated = timeValue(member(&row, name)))) {
      break;
    }
  }
  // A row without any usable time counts as updated now, which keeps it inside applyList's window
  // and sorts it among the newest. The start time falls back to this value, so it has to be set
  // first.
  session.updatedAt = updated.value_or(now);
  session.startedAt = timeValue(member(&row, "createdAt")).value_or(session.updatedAt);
  session.title = SessionFormatting::truncate(
      firstFilled(&row, {"label", "displayName", "derivedTitle", "autoLabel"}).value_or(*key),
      SessionFormatting::titleLimit);
  session.projectPath =
      firstFilled(&row, {"workspaceDir", "spawnedCwd", "execCwd", "spawnedWorkspaceDir"})
          .value_or(workspace);
  std::optional<std::string> status;
  if (const std::string *text = textMember(&row, "status")) {
    status = *text;
  }
  std::optional<bool> active;
  if (const Json *value = member(&row, "hasActiveRun"); value != nullptr && value->is_boolean()) {
    active = value->get<bool>();
  }
  session.runStatus = runStatus(status, active);
  std::optional<std::string> preview;
  if (const std::string *text = textMember(&row, "lastMessagePreview")) {
    preview = *text;
  }
  // For a failed run the error says more than the last preview, so it takes its place. A blank
  // error leaves the preview as it was.
  if (session.runStatus == TaskStatus::failed) {
    if (const std::string *error = textMember(&row, "lastRunError");
        error != nullptr && !text::isBlank(*error)) {
      preview = *error;
    }
  }
  if (preview) {
    std::string cut = SessionFormatting::truncate(*preview, SessionFormatting::lastMessageLimit);
    // An empty preview leaves lastMessage unset instead of storing an empty text, because
    // carryOver fills in the known message only when this one is unset.
    if (!cut.empty()) {
      session.lastMessage = std::move(cut);
    }
  }
  return session;
}

// Gives nothing without an id, without a session key to attach the approval to, or when it has
// already expired.
std::optional<OpenClawConnector::Approval> OpenClawConnector::approval(const Json &payload,
                                                                       WallTime now) {
  const std::string *id = textMember(&payload, "id");
  if (id == nullptr || id->empty()) {
    return std::nullopt;
  }
  const Json *request = member(&payload, "request");
  // Accepts a flat payload as well: without a request object, the command, folder and plan are
  // read from the payload itself. The id and both times are read from the payload in either form.
  if (request == nullptr || !request->is_object()) {
    request = &payload;
  }
  const Json *plan = member(request, "systemRunPlan");
  const std::string *sessionKey =
      firstNonEmpty({{request, "sessionKey"}, {plan, "sessionKey"}, {&payload, "sessionKey"}});
  if (sessionKey == nullptr) {
    return std::nullopt;
  }
  // Collected in order of preference: the command text, the plan's text, then the argument list
  // joined with spaces, so ["git", "push"] gives "git push". The first one not blank after
  // trimming is used, and the fixed text set below stays when there is none.
  std::vector<std::string> candidates;
  if (const std::string *command = textMember(request, "command")) {
    candidates.push_back(*command);
  }
  if (const std::string *command = textMember(plan, "commandText")) {
    candidates.push_back(*command);
  }
  if (const Json *argv = member(request, "commandArgv"); argv != nullptr && argv->is_array()) {
    std::string joined;
    bool first = true;
    for (const Json &element : *argv) {
      if (element.is_string()) {
        joined += (first ? "" : " ") + element.get<std::string>();
        first = false;
      }
    }
    candidates.push_back(joined);
  }
  Approval result;
  result.id = *id;
  result.sessionKey = *sessionKey;
  result.command = "执行命令";
  for (const std::string &candidate : candidates) {
    std::string trimmedCommand = text::trimmed(candidate);
    if (!trimmedCommand.empty()) {
      result.command = std::move(trimmedCommand);
      break;
    }
  }
  if (const std::string *cwd = firstNonEmpty({{request, "cwd"}, {plan, "cwd"}})) {
    result.cwd = *cwd;
  }
  result.expiresAt = timeValue(member(&payload, "expiresAtMs"));
  // Expired from the exact moment on, the same boundary record uses. An approval without a usable
  // expiry time passes here and is not filtered out by time later either.
  if (result.expiresAt && now >= *result.expiresAt) {
    return std::nullopt;
  }
  result.createdAt = timeValue(member(&payload, "createdAtMs")).value_or(now);
  return result;
}

// Replaces the whole table, so a session that the payload no longer lists disappears. The rows may
// be the payload itself or its "sessions" array; with neither, the table ends up empty.
void OpenClawConnector::applyList(const Json &payload) {
  const WallTime cutoff = now() - listWindow;
  const Json *rows = nullptr;
  if (payload.is_array()) {
    rows = &payload;
  } else if (const Json *inner = member(&payload, "sessions");
             inner != nullptr && inner->is_array()) {
    rows = inner;
  }
  std::vector<Session> listed;
  if (rows != nullptr) {
    const WallTime current = now();
    for (const Json &row : *rows) {
      if (auto session = parse(row, current, workspace_)) {
        if (session->updatedAt >= cutoff) {
          listed.push_back(std::move(*session));
        }
      }
    }
  }
  // Must come before the cut below, which keeps the front of the list. Sessions with equal times
  // stay in the order of the payload.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Session &a, const Session &b) { return a.updatedAt > b.updatedAt; });
  if (listed.size() > maxListedSessions) {
    listed.resize(maxListedSessions);
  }
  // Built beside the old table because carryOver still looks up each session in sessions_.
  // Clearing or filling sessions_ in place would lose the final answers it has to bring over.
  std::map<std::string, Session> table;
  for (Session &session : listed) {
    carryOver(session);
    table[session.key] = std::move(session);
  }
  sessions_ = std::move(table);
}

void OpenClawConnector::merge(Session session) {
  // Has to run before the assignment below, which overwrites the stored session that it reads.
  carryOver(session);
  std::string key = session.key;
  sessions_[key] = std::move(session);
}

// Keeps a known message from being lost when newer data about the same session replaces it.
// Without a stored session, or when that one has no message, the incoming session stays as it is.
void OpenClawConnector::carryOver(Session &session) const {
  auto known = sessions_.find(session.key);
  if (known == sessions_.end() || !known->second.lastMessage) {
    return;
  }
  const Session &before = known->second;
  if (before.finalAnswer && session.updatedAt <= before.updatedAt) {
    // A row no newer than the final answer lags behind the run it ended, even when it still
    // says the run goes on: the answer and its end stand.
    session.lastMessage = before.lastMessage;
    session.runStatus = before.runStatus;
    session.updatedAt = before.updatedAt;
    session.finalAnswer = true;
    return;
  }
  // Reached by a row newer than the final answer, or when there is no final answer. If the newer
  // row is at rest, the full answer replaces its preview, while its own status and time stand. If
  // it reports a new run or a failure, its own message is kept, and the old one only fills a gap.
  const bool settled =
      session.runStatus == TaskStatus::completed || session.runStatus == TaskStatus::idle;
  if (known->second.finalAnswer && settled) {
    session.lastMessage = known->second.lastMessage;
    session.finalAnswer = true;
  } else if (!session.lastMessage) {
    session.lastMessage = known->second.lastMessage;
  }
}

TaskRecord OpenClawConnector::record(const Session &session, bool connected, WallTime at) const {
  // Picks the oldest approval of this session that has not expired, with the smaller id deciding
  // equal times. One approval is shown at a time, and the choice doesn't depend on the order of
  // the table.
  const Approval *shown = nullptr;
  for (const auto &[id, candidate] : approvals_) {
    if (candidate.sessionKey != session.key ||
        (candidate.expiresAt && *candidate.expiresAt <= at)) {
      continue;
    }
    if (shown == nullptr || candidate.createdAt < shown->createdAt ||
        (candidate.createdAt == shown->createdAt && candidate.id < shown->id)) {
      shown = &candidate;
    }
  }
  TaskRecord task;
  task.id = taskId(session.key);
  task.agentId = "";
  task.source = TaskSource::openclaw;
  task.title = session.title;
  task.projectPath = session.projectPath;
  task.projectName = SessionFormatting::projectName(session.projectPath);
  // A waiting approval hides the run status, even a running one. The run status shows again once
  // no approval is left for the session.
  if (shown != nullptr) {
    task.status = TaskStatus::waitingApproval;
    PendingRequest request;
    request.id = shown->id;
    request.kind = PendingRequest::Kind::command;
    request.summary = text::prefix(shown->command, 300);
    if (shown->cwd) {
      request.detail = text::prefix("目录：" + *shown->cwd, SessionFormatting::detailLimit);
    }
    request.questions = std::vector<PendingQuestion>{scopeQuestion()};
    task.pendingRequest = std::move(request);
  } else {
    task.status = session.runStatus;
    // Measured from the last update: at exactly 86400 seconds the task still shows as completed,
    // one second later as idle.
    if (task.status == TaskStatus::completed && at - session.updatedAt > completedShownFor) {
      task.status = TaskStatus::idle;
    }
  }
  task.lastMessage = session.lastMessage;
  task.origin = ownKeys_.contains(session.key) ? TaskOrigin::watch : TaskOrigin::desktop;
  task.controllable = connected;
  task.startedAt = ProtocolJSON::timestamp(session.startedAt);
  task.updatedAt = ProtocolJSON::timestamp(session.updatedAt);
  return task;
}

// Builds all records against one time and one connection state before touching the store, so that
// expiry and age are judged alike for all of them.
void OpenClawConnector::publish(bool silently) {
  const WallTime at = now();
  const bool connected = gateway_ != nullptr;
  std::vector<TaskRecord> records;
  records.reserve(sessions_.size());
  for (const auto &[key, session] : sessions_) {
    records.push_back(record(session, connected, at));
  }
  std::set<std::string> fresh;
  for (const TaskRecord &task : records) {
    fresh.insert(task.id);
  }
  // Remembers the new ids and hands back those of the last call in one step. The old set is needed
  // twice below: to tell known tasks from new ones, and to find those that are gone.
  std::set<std::string> previous = std::exchange(published_, fresh);
  auto &store = *deps_.store;
  for (const TaskRecord &task : records) {
    store.claimLive(task.id, std::nullopt);
    // The flag is true only for a task that was already published by the previous call, and only
    // when this call is not silent. A task on its first appearance passes false.
    store.upsert(task, !silently && previous.contains(task.id));
  }
  // Goes through the ids this connector published itself, so a removal can't reach a task that
  // came from elsewhere.
  for (const std::string &id : previous) {
    if (!fresh.contains(id)) {
      store.remove(id);
    }
  }
  store.reconcile(TaskSource::openclaw, {}, SessionFormatting::projects(records, ""));
}

} // namespace kestro::openclaw
