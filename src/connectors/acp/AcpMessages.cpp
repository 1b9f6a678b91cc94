#include "connectors/acp/AcpMessages.hpp"

#include <algorithm>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "util/Text.hpp"

namespace kestro::acp {

namespace {

const std::string *stringAt(const JSONValue *value) {
  return value ? value->stringValue() : nullptr;
}

std::optional<std::string> optionalString(const JSONValue &object, std::string_view key) {
  if (const std::string *text = stringAt(object[key])) {
    return *text;
  }
  return std::nullopt;
}

bool boolAt(const JSONValue *value) {
  return value && value->boolValue() ? *value->boolValue() : false;
}

// The member is there and is not null (an empty object counts).
bool present(const JSONValue *value) { return value != nullptr && !value->isNull(); }

} // namespace

// ---- errors ----------------------------------------------------------------------------------

AcpConnectorError::AcpConnectorError(Reason reason, std::string message)
    : Error(std::string(reason == Reason::sessionBusyElsewhere
                            ? "ACP session is held by another program: "
                            : "ACP agent cannot give the session back: ") +
                message,
            message),
      reason_(reason) {}

bool AcpConnectorError::isSessionLockError(const JSONRPCError &error) {
  static constexpr std::string_view marker = "already owned by an active write handle";
  if (error.code() != JSONRPCError::internalError) {
    return false;
  }
  std::string details;
  if (const auto &data = error.data()) {
    if (const std::string *text = stringAt((*data)["details"])) {
      details = *text;
    } else if (const std::string *text = data->stringValue()) {
      details = *text;
    }
  }
  return details.find(marker) != std::string::npos ||
         error.message().find(marker) != std::string::npos;
}

// ---- capabilities ----------------------------------------------------------------------------

AcpCapabilities AcpCapabilities::fromInitializeResult(const JSONValue &result) {
  AcpCapabilities capabilities;
  if (const JSONValue *version = result["protocolVersion"]) {
    capabilities.protocolVersion = version->intValue().value_or(0);
  }
  if (const JSONValue *methods = result["authMethods"]; methods && methods->arrayValue()) {
    capabilities.authMethodCount = static_cast<std::int64_t>(methods->arrayValue()->size());
  }
  const JSONValue *agent = result["agentCapabilities"];
  if (agent == nullptr || agent->objectValue() == nullptr) {
    return capabilities;
  }
  capabilities.loadSession = boolAt((*agent)["loadSession"]);
  capabilities.images = boolAt(agent->path("promptCapabilities", "image"));
  capabilities.listSessions = present(agent->path("sessionCapabilities", "list"));
  capabilities.resumeSession = present(agent->path("sessionCapabilities", "resume"));
  return capabilities;
}

// ---- tool calls ------------------------------------------------------------------------------

PendingRequest::Kind AcpToolCall::pendingKind() const {
  if (kind == "execute") {
    return PendingRequest::Kind::command;
  }
  if (kind == "edit" || kind == "delete" || kind == "move") {
    return PendingRequest::Kind::fileChange;
  }
  return PendingRequest::Kind::permission;
}

AcpToolCall AcpToolCall::merging(const AcpToolCall &update) const {
  AcpToolCall merged = *this;
  auto take = [](std::optional<std::string> &field, const std::optional<std::string> &from) {
    if (from) {
      field = from;
    }
  };
  take(merged.title, update.title);
  take(merged.kind, update.kind);
  take(merged.status, update.status);
  take(merged.rawInput, update.rawInput);
  take(merged.contentText, update.contentText);
  return merged;
}

std::optional<AcpToolCall> AcpToolCall::fromJSON(const JSONValue &json) {
  const std::string *id = stringAt(json["toolCallId"]);
  if (id == nullptr || id->empty()) {
    return std::nullopt;
  }
  AcpToolCall call;
  call.toolCallId = *id;
  call.title = optionalString(json, "title");
  call.kind = optionalString(json, "kind");
  call.status = optionalString(json, "status");
  if (const JSONValue *input = json["rawInput"]; input && !input->isNull()) {
    if (const std::string *text = input->stringValue()) {
      call.rawInput = *text;
    } else {
      try {
        call.rawInput = input->acpLineOrThrow();
      } catch (const std::exception &) {
        // Left absent: the input cannot be written as JSON.
      }
    }
  }
  if (const JSONValue *content = json["content"]; content && content->arrayValue()) {
    std::vector<std::string> parts;
    for (const JSONValue &item : *content->arrayValue()) {
      if (const std::string *nested = stringAt(item.path("content", "text"))) {
        parts.push_back(*nested);
      } else if (const std::string *own = stringAt(item["text"])) {
        parts.push_back(*own);
      }
    }
    if (!parts.empty()) {
      call.contentText = text::joined(parts, '\n');
    }
  }
  return call;
}

// ---- session updates -------------------------------------------------------------------------

AcpContent AcpContent::fromBlock(const JSONValue *block) {
  AcpContent content;
  const std::string *type = block ? stringAt((*block)["type"]) : nullptr;
  if (type == nullptr) {
    return content;
  }
  if (*type == "text") {
    if (const std::string *text = stringAt((*block)["text"])) {
      content.text = *text;
    }
  } else if (*type == "image") {
    const std::string *data = stringAt((*block)["data"]);
    const std::string *mimeType = stringAt((*block)["mimeType"]);
    if (data && mimeType) {
      content.images.push_back(AcpImage{*data, *mimeType});
    }
  }
  return content;
}

AcpSessionUpdate AcpSessionUpdate::fromJSON(const JSONValue &update) {
  const std::string *kindText = stringAt(update["sessionUpdate"]);
  const std::string kind = kindText ? *kindText : std::string();
  if (kind == "user_message_chunk") {
    return {UserMessage{AcpContent::fromBlock(update["content"])}};
  }
  if (kind == "agent_message_chunk") {
    return {AgentMessage{AcpContent::fromBlock(update["content"])}};
  }
  if (kind == "agent_thought_chunk") {
    return {Thought{}};
  }
  if (kind == "tool_call" || kind == "tool_call_update") {
    auto call = AcpToolCall::fromJSON(update);
    if (!call) {
      return {Other{kind}};
    }
    if (kind == "tool_call") {
      return {ToolCall{std::move(*call)}};
    }
    return {ToolCallUpdate{std::move(*call)}};
  }
  if (kind == "session_info_update") {
    return {SessionInfo{optionalString(update, "title")}};
  }
  return {Other{kind}};
}

// ---- permissions -----------------------------------------------------------------------------

std::optional<AcpPermissionOption> AcpPermissionOption::fromJSON(const JSONValue &json) {
  const std::string *id = stringAt(json["optionId"]);
  const std::string *kind = stringAt(json["kind"]);
  if (id == nullptr || kind == nullptr) {
    return std::nullopt;
  }
  const std::string *name = stringAt(json["name"]);
  return AcpPermissionOption{*id, name ? *name : *id, *kind};
}

std::vector<AcpPermissionOption> AcpPermissionRequest::allowOptions() const {
  std::vector<AcpPermissionOption> allowed;
  for (std::string_view kind : {"allow_once", "allow_always"}) {
    for (const auto &option : options) {
      if (option.kind != kind) {
        continue;
      }
      const bool nameTaken =
          std::any_of(allowed.begin(), allowed.end(),
                      [&](const AcpPermissionOption &kept) { return kept.name == option.name; });
      if (!nameTaken) {
        allowed.push_back(option);
      }
    }
  }
  return allowed;
}

std::optional<std::vector<PendingQuestion>> AcpPermissionRequest::pendingQuestions() const {
  auto allowed = allowOptions();
  if (allowed.empty()) {
    return std::nullopt;
  }
  PendingQuestion question;
  question.id = std::string(scopeQuestionId);
  question.question = "允许范围";
  for (const auto &option : allowed) {
    question.options.push_back(PendingOption{option.name, std::nullopt});
  }
  return std::vector<PendingQuestion>{std::move(question)};
}

std::optional<std::string>
AcpPermissionRequest::optionId(Command::Approve::Decision decision) const {
  const bool allow = decision == Command::Approve::Decision::allow;
  const std::array<std::string_view, 2> preferred =
      allow ? std::array<std::string_view, 2>{"allow_once", "allow_always"}
            : std::array<std::string_view, 2>{"reject_once", "reject_always"};
  for (std::string_view kind : preferred) {
    for (const auto &option : options) {
      if (option.kind == kind) {
        return option.optionId;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string>
AcpPermissionRequest::optionId(Command::Approve::Decision decision,
                               const std::optional<ApprovalAnswers> &answers) const {
  if (decision == Command::Approve::Decision::allow && answers && !answers->empty()) {
    auto scope = answers->find(std::string(scopeQuestionId));
    if (scope != answers->end() && scope->second.size() == 1) {
      for (const auto &option : allowOptions()) {
        if (option.name == scope->second.front()) {
          return option.optionId;
        }
      }
    }
  }
  return optionId(decision);
}

std::optional<AcpPermissionRequest> AcpPermissionRequest::fromParams(const JSONValue &params) {
  const std::string *sessionId = stringAt(params["sessionId"]);
  const JSONValue *toolCall = params["toolCall"];
  if (sessionId == nullptr || toolCall == nullptr) {
    return std::nullopt;
  }
  auto call = AcpToolCall::fromJSON(*toolCall);
  if (!call) {
    return std::nullopt;
  }
  AcpPermissionRequest request{*sessionId, std::move(*call), {}};
  if (const JSONValue *options = params["options"]; options && options->arrayValue()) {
    for (const JSONValue &item : *options->arrayValue()) {
      if (auto option = AcpPermissionOption::fromJSON(item)) {
        request.options.push_back(std::move(*option));
      }
    }
  }
  return request;
}

JSONValue AcpPermissionOutcome::json() const {
  if (kind == Kind::selected) {
    return JSONValue::object(
        {{"outcome", JSONValue::object({{"optionId", optionId}, {"outcome", "selected"}})}});
  }
  return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "cancelled"}})}});
}

// ---- session lists, MCP servers, hello -------------------------------------------------------

std::optional<AcpSessionInfo> AcpSessionInfo::fromJSON(const JSONValue &json) {
  const std::string *sessionId = stringAt(json["sessionId"]);
  const std::string *cwd = stringAt(json["cwd"]);
  if (sessionId == nullptr || sessionId->empty() || cwd == nullptr) {
    return std::nullopt;
  }
  AcpSessionInfo info{*sessionId, *cwd, optionalString(json, "title"), std::nullopt};
  if (const std::string *updated = stringAt(json["updatedAt"])) {
    if (auto instant = parseTimestamp(*updated)) {
      info.updatedAt = std::chrono::time_point_cast<WallTime::duration>(*instant);
    }
  }
  return info;
}

JSONValue AcpMcpServer::json() const {
  JSONValue::Array arguments(args.begin(), args.end());
  JSONValue::Array variables;
  for (const auto &[variable, value] : env) { // a std::map: sorted by name
    variables.push_back(JSONValue::object({{"name", variable}, {"value", value}}));
  }
  return JSONValue::object({{"args", std::move(arguments)},
                            {"command", command},
                            {"env", std::move(variables)},
                            {"name", name}});
}

AcpMcpServer AcpMcpServer::kestro(const AgentToolsInjection &injection) {
  return AcpMcpServer{std::string(AgentToolsInjection::mcpServerName),
                      injection.configuration.cliPath,
                      {"mcp"},
                      injection.environment()};
}

std::optional<AcpHello> AcpHello::fromParams(const JSONValue &params) {
  const std::string *id = stringAt(params["id"]);
  const JSONValue *version = params["version"];
  if (id == nullptr || version == nullptr || !version->intValue()) {
    return std::nullopt;
  }
  AcpHello hello{*id, *version->intValue(), std::nullopt, {}};
  if (const JSONValue *pid = params["pid"]) {
    hello.pid = pid->intValue();
  }
  if (const JSONValue *capabilities = params["capabilities"]) {
    hello.capabilities.prompt = boolAt((*capabilities)["prompt"]);
    hello.capabilities.cancel = boolAt((*capabilities)["cancel"]);
    hello.capabilities.newSession = boolAt((*capabilities)["newSession"]);
  }
  return hello;
}

} // namespace kestro::acp
