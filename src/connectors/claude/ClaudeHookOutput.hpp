#pragma once

// The bytes returned to a held PermissionRequest hook call, which the hook script prints to
// Claude Code as the hook's decision. Empty bytes mean no decision: Claude Code then asks the
// user itself.

#include <map>
#include <string>

#include "connectors/claude/ClaudeAskedQuestions.hpp"
#include "connectors/claude/ClaudeControl.hpp"

namespace kestro::ClaudeHookOutput {

// {"hookSpecificOutput":{"decision":{...},"hookEventName":"PermissionRequest"}}, compact with
// sorted keys; an allow carries "updatedInput" only when the decision has one.
std::string permission(const ClaudePermissionDecision &decision);
// Allow without a changed input, or deny with `reason` as the message.
std::string permission(bool allow, const std::string &reason);
// Allow with the questions' input answered.
std::string answer(const ClaudeAskedQuestions &asked,
                   const std::map<std::string, std::string> &answers);

} // namespace kestro::ClaudeHookOutput
