// The pure translations of the Codex connector: status lines, exit details, turn parameters and
// model options.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "connectors/codex/CodexConnector.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

// ---- turns and models ---------------------------------------------------------------------

JSONValue::Object CodexConnector::turnStartParams(const std::string &threadId,
                                                  const std::string &prompt,
                                                  const ImageFiles &images,
                                                  const ModelSelection &selection) {
  // Codex gets the message as a list of items: the text, if there is one, followed by the images
  // in the order given. Neither is required here; callers refuse a message that has neither.
  JSONValue::Array input;
  if (!prompt.empty()) {
    input.push_back(JSONValue::object(
        {{"type", "text"}, {"text", prompt}, {"text_elements", JSONValue(JSONValue::Array{})}}));
  }
  for (const auto &image : images) {
    input.push_back(JSONValue::object({{"type", "localImage"}, {"path", image.string()}}));
  }
  JSONValue::Object params{{"threadId", threadId}, {"input", JSONValue(std::move(input))}};
  // Leaving a key out means that no choice was made. An effort may be sent without a model, and a
  // model without an effort.
  if (selection.model) {
    params["model"] = *selection.model;
  }
  if (selection.effort) {
    params["effort"] = *selection.effort;
  }
  return params;
}

JSONValue::Object
CodexConnector::withInjection(JSONValue::Object params,
                              const std::optional<AgentToolsInjection> &injection) {
  // The params are taken by value and handed back, so the caller's other keys, such as "cwd" or
  // "threadId", are kept.
  if (injection) {
    params["developerInstructions"] = injection->instructions();
    params["config"] = JSONValue(injection->codexConfig());
  }
  return params;
}

} // namespace kestro::codex
