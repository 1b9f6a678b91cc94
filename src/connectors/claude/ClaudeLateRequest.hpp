#pragma once

// A request of a Claude session that the phone may still answer after it stopped waiting (its
// control request was refused at the time-out, or its hook call ended). Such an answer becomes a
// follow-up prompt that tells Claude Code what the user approved or answered; a denial sends
// nothing.

#include <optional>
#include <string>

#include "async/Clock.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

struct ClaudeLateRequest {
  static constexpr std::size_t detailLimit = 200;

  std::string sessionId;
  // The pending request as the phone saw it.
  PendingRequest request;
  // Where to look whether the desktop side already dealt with it; none: no such check.
  std::optional<std::string> transcriptPath;
  WallTime since;

  // The prompt to send for the phone's answer; none for a denial. Throws ConnectorError
  // "没有收到选项，请先选好再提交" for an approved question without any usable choice.
  std::optional<std::string> followUp(Command::Approve::Decision decision,
                                      const std::optional<ApprovalAnswers> &answers) const;

  // "已批准：<summary>[ · <first detail line>[…]]，请继续。"
  static std::string approval(const PendingRequest &request);
  // The chosen texts of the answered questions: alone for a single question, else one line per
  // answered question with its text.
  static std::optional<std::string> answers(const std::vector<PendingQuestion> &questions,
                                            const ApprovalAnswers &answers);
};

} // namespace kestro
