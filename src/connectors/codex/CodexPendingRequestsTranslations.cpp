// The pure translations of the pending requests: the approval decisions, the answers given to the
// app-server's requests and the pending requests shown on the phone.

#include <set>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/codex/CodexLiveThreads.hpp"
#include "connectors/codex/CodexPendingRequests.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {

// A JSON string whose trimmed form is not empty; the untrimmed string is returned.
std::optional<std::string> meaningful(const JSONValue *value) {
  // A missing member, a value that is not a string and a blank string all come out as nothing, so
  // callers can go straight to their fallback text.
  if (value == nullptr || value->stringValue() == nullptr || text::isBlank(*value->stringValue())) {
    return std::nullopt;
  }
  return *value->stringValue();
}

// The text is put on one line before it is cut, so the limit of 200 counts the flattened text and
// not the raw one.
std::string summaryText(std::string_view text) {
  return text::prefix(CodexLiveThreads::oneLine(text), CodexPendingRequests::summaryLimit);
}

// Blank text gives no detail at all rather than an empty one; the file change case relies on this
// to fall back to the reason.
std::optional<std::string> detailText(std::string_view text) {
  if (text::isBlank(text)) {
    return std::nullopt;
  }
  return text::prefix(text, CodexPendingRequests::detailLimit);
}

// The last path component, a trailing "/" dropped ("/a/b/" gives "b").
std::string lastComponent(const std::string &path) { return SessionFormatting::projectName(path); }

// An empty list gives an empty string, which detailText then turns into no detail.
std::string joinedWith(const std::vector<std::string> &parts, std::string_view separator) {
  std::string out;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) {
      out += separator;
    }
    out += parts[index];
  }
  return out;
}

} // namespace

// ---- approval decisions -----------------------------------------------------------------------

namespace CodexApprovalDecisions {

// These words are sent to the app-server as the "decision" of a command or file change and are
// also what fromRawValue compares with, so changing one changes both. The return after the switch
// is reached only by a value outside the enum, and it declines.
std::string_view rawValue(CodexApprovalDecision decision) {
  switch (decision) {
  case CodexApprovalDecision::accept:
    return "accept";
  case CodexApprovalDecision::acceptForSession:
    return "acceptForSession";
  case CodexApprovalDecision::decline:
    return "decline";
  case CodexApprovalDecision::cancel:
    return "cancel";
  }
  return "decline";
}

// Compares through rawValue, so there is no second list of words to keep in step, but a new
// decision must also be added to allCases to be recognised here. The match is exact: "Accept"
// gives nothing.
std::optional<CodexApprovalDecision> fromRawValue(std::string_view text) {
  for (auto decision : allCases) {
    if (rawValue(decision) == text) {
      return decision;
    }
  }
  return std::nullopt;
}

bool grantsPermission(CodexApprovalDecision decision) {
  return decision == CodexApprovalDecision::accept ||
         decision == CodexApprovalDecision::acceptForSession;
}

std::string_view permissionScope(CodexApprovalDecision decision) {
  return decision == CodexApprovalDecision::acceptForSession ? "session" : "turn";
}

// An answer from this command never becomes acceptForSession or cancel; whatever is not allow
// declines.
CodexApprovalDecision from(Command::Approve::Decision decision) {
  return decision == Command::Approve::Decision::allow ? CodexApprovalDecision::accept
                                                       : CodexApprovalDecision::decline;
}

} // namespace CodexApprovalDecisions

// ---- answers ----------------------------------------------------------------------------------

std::optional<JSONValue> CodexPendingRequests::approvalResult(const CodexServerRequest &request,
                                                              CodexApprovalDecision decision) {
  // The shape of the answer depends on the kind of request, and only some kinds carry the decision
  // word itself.
  switch (request.kind.value()) {
  case CodexServerRequestCase::commandExecution:
  case CodexServerRequestCase::fileChange:
    return JSONValue::object({{"decision", CodexApprovalDecisions::rawValue(decision)}});
  // A permission request is refused by granting nothing: decline gives an empty "permissions"
  // object with scope "turn", while acceptForSession gives the requested members with scope
  // "session".
  case CodexServerRequestCase::permissions: {
    JSONValue::Object granted;
    if (CodexApprovalDecisions::grantsPermission(decision)) {
      granted = grantedPermissions(request.params["permissions"]);
    }
    return JSONValue::object({{"permissions", JSONValue(std::move(granted))},
                              {"scope", CodexApprovalDecisions::permissionScope(decision)}});
  }
  // The decision is ignored here, because a question has no yes or no; accepting and declining
  // both send an empty set of answers.
  case CodexServerRequestCase::userInput:
    return JSONValue::object({{"answers", JSONValue(JSONValue::Object{})}});
  // Nothing tells the caller that the kind has no approval answer: autoApprove then leaves the
  // request unhandled, and refusalResult goes on to look at the method name.
  case CodexServerRequestCase::other:
    break;
  }
  return std::nullopt;
}

JSONValue::Object CodexPendingRequests::grantedPermissions(const JSONValue *requested) {
  JSONValue::Object granted;
  if (requested == nullptr || requested->objectValue() == nullptr) {
    return granted;
  }
  // Only these two members are granted, copied as requested; other members are dropped and null
  // ones left out. For a request of {"network": {"enabled": true}, "fileSystem": null, "x": 1} the
  // grant holds "network" alone.
  for (std::string_view key : {"network", "fileSystem"}) {
    const JSONValue *member = (*requested)[key];
    if (member != nullptr && !member->isNull()) {
      granted.emplace(std::string(key), *member);
    }
  }
  return granted;
}

// Declining through approvalResult comes first, so the method name matters only for a kind without
// an approval answer. When this gives nothing, autoAnswer replies with the unsupported request
// error instead.
std::optional<JSONValue> CodexPendingRequests::refusalResult(const CodexServerRequest &request) {
  if (auto result = approvalResult(request, CodexApprovalDecision::decline)) {
    return result;
  }
  if (request.method == "mcpServer/elicitation/request") {
    return JSONValue::object({{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}});
  }
  return std::nullopt;
}

// Builds at most three lines, for network, read and write; an empty result becomes an absent
// detail in pendingRequest.
std::string CodexPendingRequests::describePermissions(const JSONValue *permissions) {
  std::vector<std::string> lines;
  if (permissions == nullptr) {
    return {};
  }
  if (const JSONValue *network = (*permissions)["network"]; network && !network->isNull()) {
    // Only a literal true reads as network access; a false, missing or non-boolean "enabled" is
    // shown as a change of network policy.
    const JSONValue *enabled = (*network)["enabled"];
    lines.push_back(enabled && enabled->boolValue() == true ? "网络访问" : "网络策略调整");
  }
  if (const JSONValue *files = (*permissions)["fileSystem"]; files && !files->isNull()) {
    for (auto [label, key] : {std::pair<std::string_view, std::string_view>{"读取", "read"},
                              std::pair<std::string_view, std::string_view>{"写入", "write"}}) {
      const JSONValue *list = (*files)[key];
      std::vector<std::string> paths;
      // Entries that are not strings are skipped, and a list without a path adds no line. With
      // "read" of ["/a", "/b"] and no "write" the only line is 读取：/a、/b.
      if (list != nullptr && list->arrayValue() != nullptr) {
        for (const auto &element : *list->arrayValue()) {
          if (const auto *path = element.stringValue()) {
            paths.push_back(*path);
          }
        }
      }
      if (!paths.empty()) {
        lines.push_back(std::string(label) + "：" + joinedWith(paths, "、"));
      }
    }
  }
  return joinedWith(lines, "\n");
}

// Keeps the answers that belong to this request. With questions q1 and q2, the answers q1: [" yes
// ", " "] and q3: ["x"] give {"answers": {"q1": {"answers": ["yes"]}}}: the texts are trimmed, the
// blank one goes, and q3 is unknown.
std::optional<JSONValue> CodexPendingRequests::userInputAnswers(const ApprovalAnswers &answers,
                                                                const CodexServerRequest &request) {
  std::set<std::string> known;
  if (const JSONValue *questions = request.params["questions"];
      questions && questions->arrayValue()) {
    for (const auto &question : *questions->arrayValue()) {
      if (const JSONValue *id = question["id"]; id && id->stringValue()) {
        known.insert(*id->stringValue());
      }
    }
  }
  JSONValue::Object recorded;
  for (const auto &[id, texts] : answers) {
    if (known.empty() || !known.contains(id)) {
      continue;
    }
    JSONValue::Array kept;
    for (const auto &answer : texts) {
      std::string trimmed = text::trimmed(answer);
      if (!trimmed.empty()) {
        kept.emplace_back(std::move(trimmed));
      }
    }
    // A question whose texts are all blank is left out instead of being recorded with an empty
    // list.
    if (!kept.empty()) {
      recorded[id] = JSONValue::object({{"answers", JSONValue(std::move(kept))}});
    }
  }
  // Nothing, unlike an object with empty answers, lets the caller tell that no usable answer was
  // given.
  if (recorded.empty()) {
    return std::nullopt;
  }
  return JSONValue::object({{"answers", JSONValue(std::move(recorded))}});
}

// ---- pending requests -------------------------------------------------------------------------

PendingRequest CodexPendingRequests::pendingRequest(const CodexServerRequest &request,
                                                    PendingRequest::Kind kind) {
  PendingRequest pending;
  pending.id = request.phoneId();
  pending.kind = kind;
  const JSONValue &params = request.params;
  // Serves as the summary when a command or the file changes are missing, and is the first choice
  // for a permission; the input case does not use it.
  const std::optional<std::string> reason = meaningful(params["reason"]);
  switch (kind) {
  case PendingRequest::Kind::command: {
    std::string head;
    if (auto command = meaningful(params["command"])) {
      head = "执行命令：" + *command;
    } else {
      head = reason.value_or("请求执行命令");
    }
    pending.summary = summaryText(head);
    std::vector<std::string> lines;
    if (reason) {
      lines.push_back(*reason);
    }
    if (auto cwd = meaningful(params["cwd"])) {
      lines.push_back("工作目录：" + *cwd);
    }
    // Without a reason and a working directory the joined text is empty, so the request has no
    // detail.
    pending.detail = detailText(joinedWith(lines, "\n"));
    break;
  }
  case PendingRequest::Kind::fileChange: {
    std::string head;
    std::string diff;
    // Changes to /a/x.cpp and /a/y.cpp give the summary "修改 2 个文件：x.cpp、y.cpp"; the full paths
    // appear only in the detail, each heading its own diff.
    if (!request.fileChanges.empty()) {
      std::vector<std::string> names;
      std::vector<std::string> sections;
      for (const auto &change : request.fileChanges) {
        names.push_back(lastComponent(change.path));
        sections.push_back("--- " + change.path + " (" + change.kind + ")\n" + change.diff);
      }
      head = "修改 " + std::to_string(request.fileChanges.size()) + " 个文件：" +
             joinedWith(names, "、");
      diff = joinedWith(sections, "\n");
    } else {
      head = reason.value_or("请求修改文件");
    }
    pending.summary = summaryText(head);
    pending.detail = detailText(diff);
    // Each listed change contributes a header line, so the detail is missing only when there are
    // no changes, and the reason takes its place.
    if (!pending.detail) {
      pending.detail = reason;
    }
    break;
  }
  case PendingRequest::Kind::permission:
    pending.summary = summaryText(reason.value_or("请求额外权限"));
    pending.detail = detailText(describePermissions(params["permissions"]));
    break;
  case PendingRequest::Kind::input: {
    std::vector<JSONValue> questions;
    if (const JSONValue *list = params["questions"]; list && list->arrayValue()) {
      questions = *list->arrayValue();
    }
    std::optional<std::string> question;
    std::optional<std::string> header;
    std::vector<std::string> labels;
    // Summary, detail and question text describe the first question only; the structured list
    // built below carries the others.
    if (!questions.empty()) {
      const JSONValue &first = questions.front();
      question = meaningful(first["question"]);
      header = meaningful(first["header"]);
      if (const JSONValue *options = first["options"]; options && options->arrayValue()) {
        for (const auto &option : *options->arrayValue()) {
          if (const JSONValue *label = option["label"]; label && label->stringValue()) {
            labels.push_back(*label->stringValue());
          }
        }
      }
    }
    std::string optionsLine = labels.empty() ? "" : "可选项：" + joinedWith(labels, "、");
    // Counts the raw entries, including ones pendingQuestions will skip: three entries give "还有 2
    // 个问题".
    if (questions.size() >= 2) {
      std::string more = "还有 " + std::to_string(questions.size() - 1) + " 个问题";
      optionsLine = optionsLine.empty() ? more : optionsLine + "\n" + more;
    }
    // The header wins over the question for the summary, since the whole question is kept in its
    // own field.
    pending.summary = summaryText(header ? *header : question.value_or("Codex 在等你回答"));
    pending.detail = detailText(optionsLine);
    if (question) {
      pending.question = text::prefix(*question, detailLimit);
    }
    pending.questions = pendingQuestions(questions);
    break;
  }
  }
  return pending;
}

// Turns the raw entries into questions that can be shown and answered; gives nothing, not an empty
// list, when no entry qualifies.
std::optional<std::vector<PendingQuestion>>
CodexPendingRequests::pendingQuestions(const std::vector<JSONValue> &values) {
  std::vector<PendingQuestion> questions;
  // The limit is on positions looked at, so a skipped entry still uses up one of them.
  for (std::size_t index = 0; index < values.size() && index < PendingQuestion::maxQuestions;
       ++index) {
    const JSONValue &value = values[index];
    auto id = meaningful(value["id"]);
    auto header = meaningful(value["header"]);
    auto text = meaningful(value["question"]);
    // The header stands in for a missing question text, so an entry needs only one of the two.
    if (!text) {
      text = header;
    }
    // Answers are matched to questions by id, so an entry without one could not be answered.
    if (!id || !text) {
      continue;
    }
    PendingQuestion question;
    question.id = *id;
    question.question = text::prefix(*text, detailLimit);
    question.header = header;
    if (const JSONValue *options = value["options"]; options && options->arrayValue()) {
      const auto &list = *options->arrayValue();
      for (std::size_t at = 0; at < list.size() && at < PendingQuestion::maxOptions; ++at) {
        // An option needs a label, while its description may be absent; unlabelled options count
        // towards the limit too.
        if (auto label = meaningful(list[at]["label"])) {
          question.options.push_back({*label, meaningful(list[at]["description"])});
        }
      }
    }
    questions.push_back(std::move(question));
  }
  if (questions.empty()) {
    return std::nullopt;
  }
  return questions;
}

} // namespace kestro::codex
