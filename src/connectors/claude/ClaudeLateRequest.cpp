#include "connectors/claude/ClaudeLateRequest.hpp"

#include <utility>
#include <vector>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeText.hpp"
#include "util/Text.hpp"

namespace kestro {

std::optional<std::string>
ClaudeLateRequest::followUp(Command::Approve::Decision decision,
                            const std::optional<ApprovalAnswers> &given) const {
  if (decision == Command::Approve::Decision::deny) {
    return std::nullopt;
  }
  if (!request.questions || request.questions->empty()) {
    return approval(request);
  }
  auto prompt = answers(*request.questions, given.value_or(ApprovalAnswers{}));
  if (!prompt) {
    throw ConnectorError::refusal("没有收到选项，请先选好再提交");
  }
  return prompt;
}

std::string ClaudeLateRequest::approval(const PendingRequest &request) {
  std::vector<std::string> pieces;
  for (const auto &line : claude::nonEmptyLines(request.detail.value_or(""))) {
    std::string piece = text::trimmed(line);
    if (!piece.empty()) {
      pieces.push_back(std::move(piece));
    }
  }
  if (pieces.empty()) {
    return "已批准：" + request.summary + "，请继续。";
  }
  std::string shown = text::prefix(pieces.front(), detailLimit);
  if (pieces.size() > 1 || text::characterCount(pieces.front()) > detailLimit) {
    shown += "…";
  }
  return "已批准：" + request.summary + " · " + shown + "，请继续。";
}

std::optional<std::string> ClaudeLateRequest::answers(const std::vector<PendingQuestion> &questions,
                                                      const ApprovalAnswers &answers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto &question : questions) {
    auto chosen = answers.find(question.id);
    if (chosen == answers.end()) {
      continue;
    }
    std::string joined;
    for (const auto &choice : chosen->second) {
      std::string trimmed = text::trimmed(choice);
      if (trimmed.empty()) {
        continue;
      }
      if (!joined.empty()) {
        joined += ", ";
      }
      joined += trimmed;
    }
    if (!joined.empty()) {
      pairs.emplace_back(text::trimmed(question.question), std::move(joined));
    }
  }
  if (pairs.empty()) {
    return std::nullopt;
  }
  if (questions.size() == 1) {
    return pairs.front().second;
  }
  std::string prompt;
  for (const auto &[question, answer] : pairs) {
    if (!prompt.empty()) {
      prompt += '\n';
    }
    std::string separator = "：";
    if (question.ends_with("？") || question.ends_with("：")) {
      separator = "";
    } else if (question.ends_with("?") || question.ends_with(":")) {
      separator = " ";
    }
    prompt += question + separator + answer;
  }
  return prompt;
}

} // namespace kestro
