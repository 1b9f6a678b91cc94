#pragma once

// The questions Claude Code asks through its question tool ("AskUserQuestion"), read from the
// tool's input as the phone shows them, and the phone's answers turned back into the "answers"
// object Claude Code expects inside that input.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

struct ClaudeAskedQuestions {
  static constexpr std::string_view toolName = "AskUserQuestion";
  static constexpr std::size_t questionTextLimit = 2000;
  static constexpr std::size_t summaryLimit = 120;
  static constexpr std::size_t plainTextLimit = 2000;

  // The whole tool input, compact with sorted keys.
  std::string rawInput;
  // At most eight, with dense ids "0", "1", ...
  std::vector<PendingQuestion> questions;
  // For each question, its text exactly as Claude Code sent it: the keys of the answers.
  std::vector<std::string> texts;

  bool operator==(const ClaudeAskedQuestions &) const = default;

  // None unless the tool is the question tool and its input holds at least one usable question.
  static std::optional<ClaudeAskedQuestions> make(const std::optional<std::string> &toolName,
                                                  const std::optional<Json> &input);

  // The first question's header (else its text), first non-empty line, cut to 120 characters.
  std::string summary() const;
  // Each question with its numbered options, for a text-only view; cut to 2000 characters.
  std::string plainText() const;

  // Every question answered with the same typed text.
  std::map<std::string, std::string> claudeAnswers(const std::string &text) const;
  // The phone's chosen texts per question id, keyed by question text, joined with ", ".
  std::map<std::string, std::string>
  claudeAnswers(const std::map<std::string, std::vector<std::string>> &answers) const;
  // The tool input with its "answers" member set to these answers.
  std::string answeredInput(const std::map<std::string, std::string> &answers) const;
};

} // namespace kestro
