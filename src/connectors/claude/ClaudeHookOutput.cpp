#include "connectors/claude/ClaudeHookOutput.hpp"

#include <exception>

#include "connectors/claude/ClaudeJSON.hpp"

namespace kestro::ClaudeHookOutput {

std::string permission(const ClaudePermissionDecision &decision) {
  Json inner = Json::object();
  if (const auto *deny = std::get_if<ClaudePermissionDecision::Deny>(&decision.value)) {
    inner["behavior"] = "deny";
    inner["message"] = deny->message;
  } else {
    inner["behavior"] = "allow";
    const auto &allow = std::get<ClaudePermissionDecision::Allow>(decision.value);
    if (allow.updatedInput) {
      inner["updatedInput"] = claude::objectOrEmpty(*allow.updatedInput);
    }
  }
  Json output = {
      {"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", inner}}}};
  try {
    return claude::compactText(output);
  } catch (const std::exception &) {
    return {};
  }
}

std::string permission(bool allow, const std::string &reason) {
  return permission(allow ? ClaudePermissionDecision::allow()
                          : ClaudePermissionDecision::deny(reason));
}

std::string answer(const ClaudeAskedQuestions &asked,
                   const std::map<std::string, std::string> &answers) {
  return permission(ClaudePermissionDecision::allow(asked.answeredInput(answers)));
}

} // namespace kestro::ClaudeHookOutput
