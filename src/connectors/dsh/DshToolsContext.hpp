#pragma once

// A tools context of one harness session (the file, task token and tools configuration through
// which the session's agent could call the task tools), and the removal of a tools-context block
// from a user prompt so that the phone shows the prompt as it was typed. The host creates no
// contexts yet; `visibleText` is what the session records use.

#include <optional>
#include <string>
#include <string_view>

#include "async/TaskHandle.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"

namespace kestro::dsh {

class DshToolsContext {
public:
  DshToolsContext(std::string path, AgentToolsConfiguration configuration, std::string token,
                  TaskHandle worker);
  // Cancels the worker without waiting.
  ~DshToolsContext();
  DshToolsContext(const DshToolsContext &) = delete;
  DshToolsContext &operator=(const DshToolsContext &) = delete;

  // The prompt without its trailing tools-context block, for prompts whose request id starts with
  // "kestro-tools-" and that end with the closing tag; any other text unchanged.
  static std::string visibleText(std::string_view text,
                                 const std::optional<std::string> &requestId);

  // Cancels the worker and waits for its end.
  Awaitable<void> close();

  std::string path;
  AgentToolsConfiguration configuration;
  std::string token;

private:
  TaskHandle worker_;
};

} // namespace kestro::dsh
