#include "support/fake-anthropic-provider/FakeAnthropicProvider.hpp"

#include <fstream>
#include <stdexcept>

#include "connector_kit/net/LocalHookServer.hpp"

namespace kestro::testing {

using Json = nlohmann::json;

struct FakeAnthropicProvider::State {
  std::vector<Reply> script;
  std::size_t next = 0;
  int served = 0;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<LocalHookServer::Hold>> holds;
};

FakeAnthropicProvider::Reply FakeAnthropicProvider::Reply::text(std::string text) {
  Reply reply;
  reply.blocks.push_back(Block{Block::Kind::text, std::move(text), {}, {}, {}});
  return reply;
}

FakeAnthropicProvider::Reply FakeAnthropicProvider::Reply::toolUse(std::string name, Json input,
                                                                   std::string before) {
  Reply reply;
  if (!before.empty()) {
    reply.blocks.push_back(Block{Block::Kind::text, std::move(before), {}, {}, {}});
  }
  reply.blocks.push_back(Block{Block::Kind::toolUse, {}, std::move(name), std::move(input), {}});
  return reply;
}

FakeAnthropicProvider::Reply FakeAnthropicProvider::Reply::bash(std::string command,
                                                                std::string description) {
  return toolUse("Bash",
                 {{"command", std::move(command)}, {"description", std::move(description)}});
}

FakeAnthropicProvider::Reply FakeAnthropicProvider::Reply::failure(int status,
                                                                   std::string message) {
  Reply reply;
  reply.kind = Kind::failure;
  reply.status = status;
  reply.errorMessage = std::move(message);
  return reply;
}

FakeAnthropicProvider::Reply FakeAnthropicProvider::Reply::hold() {
  Reply reply;
  reply.kind = Kind::hold;
  return reply;
}

namespace {

std::string anthropicToolId(const FakeAnthropicProvider::Block &block, int number,
                            std::size_t index) {
  return block.id.empty() ? "toolu_" + std::to_string(number) + "_" + std::to_string(index)
                          : block.id;
}

bool anthropicCallsTool(const FakeAnthropicProvider::Reply &reply) {
  for (const auto &block : reply.blocks) {
    if (block.kind == FakeAnthropicProvider::Block::Kind::toolUse) {
      return true;
    }
  }
  return false;
}

Json anthropicUsage(int output) {
  return {{"input_tokens", 10},
          {"output_tokens", output},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}};
}

// The reply as one whole message, for a request that did not ask for a stream.
Json anthropicMessage(const FakeAnthropicProvider::Reply &reply, int number,
                      const std::string &model) {
  Json content = Json::array();
  for (std::size_t index = 0; index < reply.blocks.size(); ++index) {
    const auto &block = reply.blocks[index];
    if (block.kind == FakeAnthropicProvider::Block::Kind::text) {
      content.push_back({{"type", "text"}, {"text", block.text}});
    } else {
      content.push_back({{"type", "tool_use"},
                         {"id", anthropicToolId(block, number, index)},
                         {"name", block.name},
                         {"input", block.input}});
    }
  }
  return {{"id", "msg_" + std::to_string(number)},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", content},
          {"stop_reason", anthropicCallsTool(reply) ? "tool_use" : "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", anthropicUsage(5)}};
}

} // namespace

std::string FakeAnthropicProvider::eventStream(const Reply &reply, int number,
                                               const std::string &model) {
  std::string body;
  auto event = [&body](const std::string &type, Json data) {
    data["type"] = type;
    body += "event: " + type + "\ndata: " + data.dump() + "\n\n";
  };
  event("message_start", {{"message",
                           {{"id", "msg_" + std::to_string(number)},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", model},
                            {"content", Json::array()},
                            {"stop_reason", nullptr},
                            {"stop_sequence", nullptr},
                            {"usage", anthropicUsage(1)}}}});
  for (std::size_t index = 0; index < reply.blocks.size(); ++index) {
    const auto &block = reply.blocks[index];
    if (block.kind == Block::Kind::text) {
      event("content_block_start",
            {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      event("content_block_delta",
            {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", block.text}}}});
    } else {
      event("content_block_start", {{"index", index},
                                    {"content_block",
                                     {{"type", "tool_use"},
                                      {"id", anthropicToolId(block, number, index)},
                                      {"name", block.name},
                                      {"input", Json::object()}}}});
      event("content_block_delta",
            {{"index", index},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", block.input.dump()}}}});
    }
    event("content_block_stop", {{"index", index}});
  }
  event("message_delta", {{"delta",
                           {{"stop_reason", anthropicCallsTool(reply) ? "tool_use" : "end_turn"},
                            {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", 5}}}});
  event("message_stop", Json::object());
  return body;
}

FakeAnthropicProvider::FakeAnthropicProvider(Executor executor)
    : state_(std::make_shared<State>()) {
  LocalHookServer::Options options;
  options.clock = Clock::system();
  options.maxBodyBytes = maxBodyBytes;
  std::weak_ptr<State> weak = state_;
  auto handler = [weak,
                  this](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
    auto state = weak.lock();
    if (!state) {
      co_return LocalHookServer::Response::text(503, "gone");
    }
    if (request.method != "POST" || request.path != "/v1/messages") {
      co_return LocalHookServer::Response::text(404, "unknown path");
    }
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
      body = nullptr;
    }
    const bool streaming = body.is_object() && body.value("stream", false);
    const std::string model =
        body.is_object() ? body.value("model", std::string("claude-test")) : "claude-test";
    state->requests.push_back(Request{request.target, request.headers, body});
    // A request that offers no tools is one of claude's side questions (a session title), not
    // a step of the conversation: it leaves the script alone.
    const bool offersTools = body.is_object() && body.contains("tools") &&
                             body["tools"].is_array() && !body["tools"].empty();
    const Reply reply = !offersTools                         ? sideReply
                        : state->next < state->script.size() ? state->script[state->next++]
                                                             : fallback;
    const int number = ++state->served;
    switch (reply.kind) {
    case Reply::Kind::failure: {
      Json error = {{"type", "error"},
                    {"error", {{"type", "api_error"}, {"message", reply.errorMessage}}}};
      co_return LocalHookServer::Response{reply.status, "application/json", error.dump()};
    }
    case Reply::Kind::hold: {
      auto hold = std::make_shared<LocalHookServer::Hold>(std::chrono::hours(1));
      state->holds.push_back(hold);
      co_return hold;
    }
    case Reply::Kind::message:
      break;
    }
    if (!streaming) {
      co_return LocalHookServer::Response::json(anthropicMessage(reply, number, model).dump());
    }
    co_return LocalHookServer::Response{200, "text/event-stream",
                                        eventStream(reply, number, model)};
  };
  server_ = std::make_unique<LocalHookServer>(std::move(executor), std::move(options),
                                              std::move(handler));
}

FakeAnthropicProvider::~FakeAnthropicProvider() = default;

std::uint16_t FakeAnthropicProvider::start() { return server_->start(); }
void FakeAnthropicProvider::stop() { server_->stop(); }

std::string FakeAnthropicProvider::baseURL() const {
  auto port = server_->port();
  if (!port) {
    throw std::logic_error("FakeAnthropicProvider is not running");
  }
  return "http://127.0.0.1:" + std::to_string(*port);
}

std::map<std::string, std::string> FakeAnthropicProvider::environment() const {
  return {{"ANTHROPIC_BASE_URL", baseURL()}, {"ANTHROPIC_API_KEY", apiKey}};
}

void FakeAnthropicProvider::enqueue(Reply reply) { state_->script.push_back(std::move(reply)); }

const std::vector<FakeAnthropicProvider::Request> &FakeAnthropicProvider::requests() const {
  return state_->requests;
}

std::size_t FakeAnthropicProvider::held() const {
  std::size_t count = 0;
  for (const auto &hold : state_->holds) {
    count += hold->isSettled() ? 0 : 1;
  }
  return count;
}

std::vector<std::string> FakeAnthropicProvider::toolResults() const {
  std::vector<std::string> results;
  for (const auto &request : state_->requests) {
    if (!request.body.is_object() || !request.body.contains("messages") ||
        request.body["messages"].empty()) {
      continue;
    }
    const Json &last = request.body["messages"].back();
    if (!last.contains("content") || !last["content"].is_array()) {
      continue;
    }
    for (const auto &block : last["content"]) {
      if (block.value("type", "") != "tool_result" || !block.contains("content")) {
        continue;
      }
      const Json &content = block["content"];
      if (content.is_string()) {
        results.push_back(content.get<std::string>());
        continue;
      }
      std::string text;
      for (const auto &part : content) {
        if (part.value("type", "") == "text") {
          text += part.value("text", "");
        }
      }
      results.push_back(text);
    }
  }
  return results;
}

void FakeAnthropicProvider::writeClaudeState(const std::filesystem::path &home,
                                             const std::vector<std::filesystem::path> &projects) {
  const std::string key = apiKey;
  Json state = {
      {"hasCompletedOnboarding", true},
      {"lastOnboardingVersion", "2.1.349"},
      {"theme", "dark"},
      {"numStartups", 1},
      {"autoUpdates", false},
      {"bypassPermissionsModeAccepted", true},
      {"hasAcknowledgedCostThreshold", true},
      // claude asks once whether to use a key from the environment; it remembers the
      // answer by the key's last twenty characters.
      {"customApiKeyResponses",
       {{"approved", Json::array({key.substr(key.size() - 20)})}, {"rejected", Json::array()}}},
      {"projects", Json::object()}};
  for (const auto &project : projects) {
    state["projects"][project.string()] = {{"hasTrustDialogAccepted", true},
                                           {"hasCompletedProjectOnboarding", true},
                                           {"allowedTools", Json::array()}};
  }
  std::filesystem::create_directories(home);
  std::ofstream file(home / ".claude.json", std::ios::trunc);
  file << state.dump(2);
  if (!file) {
    throw std::runtime_error("cannot write " + (home / ".claude.json").string());
  }
}

} // namespace kestro::testing
