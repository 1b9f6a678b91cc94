#include "connectors/dsh/DshTaskMapping.hpp"

#include <algorithm>

#include "async/Clock.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/acp/AcpSessionState.hpp"
#include "connectors/dsh/DshTranscriptParser.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

namespace {

constexpr std::size_t summaryLimit = 200;
constexpr std::size_t detailLimit = 2000;

std::string cut(std::string_view text, std::size_t limit) {
  return SessionFormatting::truncate(text, limit);
}

std::string oneLine(std::string_view text) { return acp::AcpSessionState::singleLine(text); }

} // namespace

// ---- facts -------------------------------------------------------------------------------------

std::optional<DshSessionFacts> DshSessionFacts::fromWeb(const DshWebSessionSummary &summary) {
  if (summary.blank || summary.isSubagent() || !summary.cwd || summary.cwd->empty() ||
      !summary.updatedAt) {
    return std::nullopt;
  }
  DshSessionFacts facts;
  facts.sessionId = summary.sessionId;
  facts.cwd = *summary.cwd;
  facts.title = summary.title;
  facts.updatedAt = *summary.updatedAt;
  facts.webRunning = summary.running;
  return facts;
}

DshSessionFacts DshSessionFacts::fromScanned(const DshSessionSummary &summary, WallTime now,
                                             Duration window) {
  DshSessionFacts facts;
  facts.sessionId = summary.sessionId;
  facts.cwd = summary.cwd;
  facts.title = summary.title;
  facts.createdAt = summary.createdAt;
  facts.updatedAt = summary.updatedAt;
  facts.openTurnRecent = summary.hasOpenTurn && summary.updatedAt >= now - window;
  return facts;
}

// ---- live state --------------------------------------------------------------------------------

std::optional<std::string> DshToolCall::command() const {
  if (!arguments) {
    return std::nullopt;
  }
  JSONValue parsed;
  try {
    parsed = decodeJSON(*arguments);
  } catch (...) {
    return std::nullopt;
  }
  const std::string *command = parsed.stringMember("command");
  if (command == nullptr || text::isBlank(*command)) {
    return std::nullopt;
  }
  return *command;
}

void DshLiveState::touch(const std::optional<WallTime> &time) {
  if (time && (!updatedAt || *updatedAt < *time)) {
    updatedAt = time;
  }
}

std::optional<std::string> DshLiveState::apply(const DshSessionEvent &event) {
  if (DshTranscriptParser::isReplacement(event)) {
    return std::nullopt;
  }
  const std::string &type = event.type;
  if (type == "turn/start") {
    running = true;
    turnEnd.reset();
    repliedThisTurn = false;
    touch(event.time);
  } else if (type == "turn/end") {
    running = false;
    turnEnd = event.turnEndReason().value_or(DshTurnEndReason{});
    if (!repliedThisTurn && turnEnd->kind == DshTurnEndReason::Kind::error && turnEnd->message &&
        !text::isBlank(*turnEnd->message)) {
      lastMessage = cut(*turnEnd->message, replyLimit);
    }
    touch(event.time);
  } else if (type == "assistant/message") {
    if (auto reply = event.text(); reply && !text::isBlank(*reply)) {
      lastMessage = cut(*reply, replyLimit);
      repliedThisTurn = true;
    }
    touch(event.time);
  } else if (type == "user/message") {
    if (event.sourceKind() == "user") {
      touch(event.time);
    }
  } else if (type == "session/title") {
    if (const std::string *value = event.data.stringMember("title");
        value && !text::isBlank(*value)) {
      title = text::trimmed(*value);
    }
  } else if (type == "tool/call") {
    const std::string *callId = event.data.stringMember("callId");
    if (callId != nullptr && !callId->empty()) {
      if (!tools.contains(*callId)) {
        toolOrder.push_back(*callId);
      }
      const std::string *name = event.data.stringMember("name");
      const std::string *arguments = event.data.stringMember("arguments");
      tools[*callId] = DshToolCall{
          name ? *name : "tool", arguments ? std::optional<std::string>(*arguments) : std::nullopt};
      if (toolOrder.size() > toolMemory) {
        tools.erase(toolOrder.front());
        toolOrder.erase(toolOrder.begin());
      }
    }
  } else if (type == "approval/asked") {
    const std::string *id = event.data.stringMember("id");
    const std::string *callId = event.data.stringMember("callId");
    if (id != nullptr && callId != nullptr) {
      approvals[*id] = *callId;
    }
  } else if (type == "approval/decided") {
    if (const std::string *id = event.data.stringMember("id")) {
      auto found = approvals.find(*id);
      if (found != approvals.end()) {
        std::string callId = found->second;
        approvals.erase(found);
        return callId;
      }
    }
  }
  return std::nullopt;
}

// ---- mapping -----------------------------------------------------------------------------------

std::string DshTaskMapping::taskId(std::string_view sessionId) {
  return "dsh:" + std::string(sessionId);
}

std::optional<std::string> DshTaskMapping::sessionId(std::string_view taskId) {
  if (!taskId.starts_with("dsh:") || taskId.size() == 4) {
    return std::nullopt;
  }
  return std::string(taskId.substr(4));
}

bool DshTaskMapping::isCommandTool(const std::optional<std::string> &name) {
  if (!name) {
    return false;
  }
  const std::string lower = text::asciiLowercased(*name);
  return lower.starts_with("bash") || lower.starts_with("pwsh") || lower == "shell" ||
         lower == "terminal";
}

bool DshTaskMapping::isPlaceholderTitle(const TaskRecord &record) {
  return record.title.empty() || record.title == record.projectName ||
         record.title == sessionId(record.id).value_or("");
}

TaskStatus DshTaskMapping::aged(TaskStatus status, WallTime updated, WallTime now) {
  const bool finished = status == TaskStatus::completed || status == TaskStatus::failed ||
                        status == TaskStatus::interrupted || status == TaskStatus::idle;
  return finished && updated < now - finishedAge ? TaskStatus::idle : status;
}

std::optional<WallTime> DshTaskMapping::date(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    if (at + length > text.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day calendar{std::chrono::year(*year),
                                             std::chrono::month(static_cast<unsigned>(*month)),
                                             std::chrono::day(static_cast<unsigned>(*day))};
  if (!calendar.ok()) {
    return std::nullopt;
  }
  std::chrono::minutes offset{0};
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto hours = number(20, 2), minutes = number(23, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) {
      return std::nullopt;
    }
    offset = std::chrono::minutes((*hours * 60 + *minutes) * (zone[0] == '-' ? -1 : 1));
  } else {
    return std::nullopt;
  }
  auto instant = std::chrono::sys_days(calendar) + std::chrono::hours(*hour) +
                 std::chrono::minutes(*minute) + std::chrono::seconds(*second) - offset;
  // A year the wall clock's nanoseconds cannot reach (before 1677, after 2262) is no time.
  constexpr auto reach = wallTimeReach<std::chrono::seconds>();
  if (instant.time_since_epoch() > reach || instant.time_since_epoch() < -reach) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<WallTime::duration>(instant);
}

std::optional<std::vector<PendingQuestion>>
DshTaskMapping::pendingQuestions(const std::vector<DshQuestion> &questions) {
  std::vector<PendingQuestion> result;
  for (std::size_t i = 0; i < questions.size() && i < PendingQuestion::maxQuestions; ++i) {
    const auto &question = questions[i];
    std::vector<std::string> parts;
    if (auto main = text::trimmed(question.question); !main.empty()) {
      parts.push_back(main);
    }
    if (question.detail) {
      if (auto detail = text::trimmed(*question.detail); !detail.empty()) {
        parts.push_back(detail);
      }
    }
    if (parts.empty()) {
      continue;
    }
    PendingQuestion pending;
    pending.id = question.id;
    pending.question = cut(text::joined(parts, '\n'), detailLimit);
    if (question.header && !text::isBlank(*question.header)) {
      pending.header = question.header;
    }
    if (question.multiSelect) {
      pending.multiSelect = true;
    }
    for (std::size_t o = 0; o < question.options.size() && o < PendingQuestion::maxOptions; ++o) {
      pending.options.push_back(PendingOption{question.options[o], std::nullopt});
    }
    result.push_back(std::move(pending));
  }
  if (result.empty()) {
    return std::nullopt;
  }
  return result;
}

std::string DshTaskMapping::plainText(const std::vector<PendingQuestion> &questions) {
  std::string whole;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto &question = questions[i];
    std::string block = question.question;
    if (question.multiSelect == true) {
      block += "（可多选）";
    }
    for (std::size_t o = 0; o < question.options.size(); ++o) {
      block += "\n" + std::to_string(o + 1) + ". " + question.options[o].label;
    }
    whole += (i == 0 ? "" : "\n\n") + block;
  }
  return cut(whole, detailLimit);
}

std::optional<DshPendingMapping>
DshTaskMapping::pendingRequest(const DshWaterfall &waterfall,
                               const std::optional<DshLiveState> &live) {
  if (const auto *asked = std::get_if<DshWaterfall::Questions>(&waterfall.request)) {
    auto questions = pendingQuestions(asked->questions);
    if (!questions) {
      return std::nullopt;
    }
    const auto &first = questions->front();
    std::string summary = oneLine(first.header ? *first.header : first.question);
    if (summary.empty()) {
      summary = "DeepSeek Harness 在等你回答";
    }
    PendingRequest request;
    request.id = waterfall.eventId;
    request.kind = PendingRequest::Kind::input;
    request.summary = cut(summary, summaryLimit);
    request.question = plainText(*questions);
    request.questions = std::move(*questions);
    return DshPendingMapping{TaskStatus::waitingInput, std::move(request)};
  }
  const auto *approval = std::get_if<DshWaterfall::Approval>(&waterfall.request);
  if (approval == nullptr) {
    return std::nullopt;
  }
  std::optional<DshToolCall> call;
  if (approval->callId && live) {
    if (auto found = live->tools.find(*approval->callId); found != live->tools.end()) {
      call = found->second;
    }
  }
  std::optional<std::string> name = approval->toolName;
  if (!name && call) {
    name = call->name;
  }
  std::optional<std::string> reasonLine;
  if (approval->reason) {
    if (auto line = oneLine(*approval->reason); !line.empty()) {
      reasonLine = line;
    }
  }
  PendingRequest request;
  request.id = waterfall.eventId;
  std::optional<std::string> command = call ? call->command() : std::nullopt;
  if (isCommandTool(name) && command) {
    request.kind = PendingRequest::Kind::command;
    request.summary = cut("执行命令：" + oneLine(*command), summaryLimit);
    if (approval->reason) {
      request.detail = cut(*approval->reason, detailLimit);
    }
  } else {
    request.kind = PendingRequest::Kind::permission;
    request.summary =
        cut(reasonLine ? *reasonLine : name.value_or("工具") + " 请求授权", summaryLimit);
    if (call && call->arguments) {
      request.detail = cut(*call->arguments, detailLimit);
    } else if (approval->reason) {
      request.detail = cut(*approval->reason, detailLimit);
    }
  }
  return DshPendingMapping{TaskStatus::waitingApproval, std::move(request)};
}

std::vector<DshQuestionAnswer>
DshTaskMapping::answers(const std::vector<DshQuestion> &questions,
                        const std::map<std::string, std::vector<std::string>> &from) {
  std::vector<DshQuestionAnswer> result;
  for (const auto &question : questions) {
    std::vector<std::string> values;
    if (auto found = from.find(question.id); found != from.end()) {
      for (const auto &value : found->second) {
        if (auto clean = text::trimmed(value); !clean.empty()) {
          values.push_back(clean);
        }
      }
    }
    std::vector<std::string> selected;
    std::vector<std::string> typed;
    for (auto &value : values) {
      const bool known = std::find(question.options.begin(), question.options.end(), value) !=
                         question.options.end();
      (known ? selected : typed).push_back(value);
    }
    std::optional<std::string> custom;
    if (!typed.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < typed.size(); ++i) {
        joined += (i == 0 ? "" : ", ") + typed[i];
      }
      custom = joined;
    }
    if (question.multiSelect) {
      result.push_back(DshQuestionAnswer{question.id, selected, custom});
    } else if (custom) {
      result.push_back(DshQuestionAnswer{question.id, {}, custom});
    } else {
      std::vector<std::string> first;
      if (!selected.empty()) {
        first.push_back(selected.front());
      }
      result.push_back(DshQuestionAnswer{question.id, first, std::nullopt});
    }
  }
  return result;
}

std::vector<DshQuestionAnswer> DshTaskMapping::answers(const std::vector<DshQuestion> &questions,
                                                       const std::string &text) {
  std::vector<DshQuestionAnswer> result;
  for (const auto &question : questions) {
    result.push_back(DshQuestionAnswer{question.id, {}, text});
  }
  return result;
}

std::vector<DshQuestionAnswer> DshTaskMapping::skipped(const std::vector<DshQuestion> &questions) {
  std::vector<DshQuestionAnswer> result;
  for (const auto &question : questions) {
    result.push_back(DshQuestionAnswer{question.id, {}, std::nullopt});
  }
  return result;
}

TaskRecord DshTaskMapping::record(const DshSessionFacts &facts,
                                  const std::optional<DshLiveState> &live,
                                  const std::optional<DshWaterfall> &pending,
                                  const std::optional<TaskRecord> &acp, bool controllable,
                                  WallTime now) {
  const WallTime distantPast = WallTime::min();
  const WallTime liveUpdated = live && live->updatedAt ? *live->updatedAt : distantPast;
  const WallTime updated = std::max(liveUpdated, facts.updatedAt);

  TaskRecord record;
  record.id = taskId(facts.sessionId);
  record.source = TaskSource::dsh;
  record.projectPath = facts.cwd;
  record.projectName = SessionFormatting::projectName(facts.cwd);
  const std::optional<std::string> &titleSource = live && live->title ? live->title : facts.title;
  record.title = cut(oneLine(titleSource.value_or("")), SessionFormatting::titleLimit);
  if (record.title.empty()) {
    record.title = record.projectName.empty() ? facts.sessionId : record.projectName;
  }
  record.status = TaskStatus::idle;
  record.origin = TaskOrigin::desktop;
  record.controllable = controllable;
  record.updatedAt = ProtocolJSON::timestamp(updated);
  record.startedAt = ProtocolJSON::timestamp(std::min(facts.createdAt.value_or(updated), updated));
  if (live) {
    record.lastMessage = live->lastMessage;
  }

  std::optional<DshPendingMapping> mapped;
  if (pending) {
    mapped = pendingRequest(*pending, live);
  }
  const bool running = facts.webRunning || (live && live->running);
  if (mapped) {
    record.status = mapped->status;
    record.pendingRequest = mapped->request;
  } else if (running) {
    record.status = TaskStatus::running;
  } else if (facts.openTurnRecent && facts.updatedAt > liveUpdated) {
    record.status = TaskStatus::running;
  } else if (live && live->turnEnd) {
    record.status = aged(live->turnEnd->status(), updated, now);
  } else {
    record.status = aged(TaskStatus::completed, updated, now);
  }

  if (acp) {
    if (!record.lastMessage) {
      record.lastMessage = acp->lastMessage;
    }
    if (!mapped && !running && !facts.openTurnRecent && acp->updatedAt >= record.updatedAt) {
      record.status = acp->status;
      if (acp->lastMessage) {
        record.lastMessage = acp->lastMessage;
      }
      record.pendingRequest = acp->pendingRequest;
      record.updatedAt = acp->updatedAt;
    }
    record.origin = acp->origin;
    if (!isPlaceholderTitle(*acp)) {
      record.title = acp->title;
    }
    record.startedAt = std::min(acp->startedAt, record.startedAt);
  }
  return record;
}

std::vector<TaskRecord> DshTaskMapping::merged(const std::vector<DshSessionFacts> &base,
                                               const std::vector<TaskRecord> &acp,
                                               const std::map<std::string, DshLiveState> &live,
                                               bool controllable, WallTime now) {
  std::map<std::string, TaskRecord> acpById;
  for (const auto &record : acp) {
    acpById[record.id] = record;
  }
  std::map<std::string, TaskRecord> result;
  for (const auto &facts : base) {
    // Compared without `now - updatedAt`, which overflows for a time centuries away.
    if (facts.updatedAt < now - listingWindow) {
      continue;
    }
    const std::string id = taskId(facts.sessionId);
    std::optional<DshLiveState> state;
    if (auto found = live.find(facts.sessionId); found != live.end()) {
      state = found->second;
    }
    std::optional<TaskRecord> acpRecord;
    if (auto found = acpById.find(id); found != acpById.end()) {
      acpRecord = found->second;
    }
    result[id] = record(facts, state, std::nullopt, acpRecord, controllable, now);
  }
  for (const auto &[id, record] : acpById) {
    if (result.contains(id)) {
      continue;
    }
    auto updated = date(record.updatedAt);
    if (updated && *updated >= now - listingWindow) {
      TaskRecord copy = record;
      copy.controllable = controllable;
      result[id] = std::move(copy);
    }
  }
  std::vector<TaskRecord> list;
  for (auto &[id, record] : result) {
    list.push_back(std::move(record));
  }
  std::stable_sort(list.begin(), list.end(), [](const TaskRecord &a, const TaskRecord &b) {
    return a.updatedAt > b.updatedAt;
  });
  return list;
}

} // namespace kestro::dsh
