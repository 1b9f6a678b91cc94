// The pure translations of the Codex connector: status lines, exit details, turn parameters and
// model options.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "connectors/codex/CodexConnector.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

// ---- status -----------------------------------------------------------------------------------

std::string CodexConnector::Status::text() const {
  if (const auto *restarting = std::get_if<Restarting>(&phase)) {
    std::string seconds;
    if (restarting->after < 1) {
      // The shortest decimal text that reads back as the same number.
      char buffer[32];
      for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, restarting->after);
        if (std::strtod(buffer, nullptr) == restarting->after) {
          break;
        }
      }
      seconds = buffer;
    } else {
      seconds = std::to_string(static_cast<long long>(std::round(restarting->after)));
    }
    std::string line = "app-server：已退出，" + seconds + " 秒后重启";
    if (detail && !detail->empty()) {
      line += "（" + *detail + "）";
    }
    return line;
  }
  if (std::holds_alternative<Starting>(phase)) {
    return "app-server：正在启动…";
  }
  if (std::holds_alternative<Ready>(phase)) {
    if (liveTaskCount <= 0) {
      return "app-server：运行中";
    }
    return "app-server：运行中 · 正在驱动 " + std::to_string(liveTaskCount) + " 个任务";
  }
  return "app-server：未运行";
}

// ---- exit details -----------------------------------------------------------------------------

std::optional<std::string> CodexConnector::exitDetail(const AgentProcessExit &exit) {
  if (exit.reason && !text::isBlank(*exit.reason)) {
    return text::prefix(oneLine(*exit.reason), Status::detailLimit);
  }
  if (exit.status != 0) {
    return "退出码 " + std::to_string(exit.status);
  }
  return std::nullopt;
}

// ---- turns and models ---------------------------------------------------------------------

JSONValue::Object CodexConnector::turnStartParams(const std::string &threadId,
                                                  const std::string &prompt,
                                                  const ImageFiles &images,
                                                  const ModelSelection &selection) {
  JSONValue::Array input;
  if (!prompt.empty()) {
    input.push_back(JSONValue::object(
        {{"type", "text"}, {"text", prompt}, {"text_elements", JSONValue(JSONValue::Array{})}}));
  }
  for (const auto &image : images) {
    input.push_back(JSONValue::object({{"type", "localImage"}, {"path", image.string()}}));
  }
  JSONValue::Object params{{"threadId", threadId}, {"input", JSONValue(std::move(input))}};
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
  if (injection) {
    params["developerInstructions"] = injection->instructions();
    params["config"] = JSONValue(injection->codexConfig());
  }
  return params;
}

std::vector<ModelOption> CodexConnector::modelOptions(const JSONValue &result) {
  std::vector<ModelOption> options;
  const JSONValue *data = result["data"];
  if (data == nullptr || data->arrayValue() == nullptr) {
    return options;
  }
  for (const auto &element : *data->arrayValue()) {
    if (const JSONValue *hidden = element["hidden"]; hidden && hidden->boolValue() == true) {
      continue;
    }
    const JSONValue *id = element["id"];
    if (id == nullptr || id->stringValue() == nullptr) {
      continue;
    }
    ModelOption option;
    option.id = *id->stringValue();
    std::vector<std::string> efforts;
    if (const JSONValue *supported = element["supportedReasoningEfforts"];
        supported && supported->arrayValue()) {
      for (const auto &entry : *supported->arrayValue()) {
        if (const JSONValue *effort = entry["reasoningEffort"]; effort && effort->stringValue()) {
          efforts.push_back(*effort->stringValue());
        }
      }
    }
    if (!efforts.empty()) {
      option.efforts = std::move(efforts);
    }
    const JSONValue *name = element["displayName"];
    option.displayName = name && name->stringValue() ? *name->stringValue() : option.id;
    if (const JSONValue *effort = element["defaultReasoningEffort"];
        effort && effort->stringValue()) {
      option.defaultEffort = *effort->stringValue();
    }
    options.push_back(std::move(option));
  }
  return options;
}

} // namespace kestro::codex
