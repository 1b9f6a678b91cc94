#include "support/fake-chat-provider/FakeChatProvider.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "connector_kit/net/LocalHookServer.hpp"

namespace kestro::testing {

using Json = nlohmann::json;

struct FakeChatProvider::State {
  std::vector<Reply> script;
  std::size_t next = 0;
  std::vector<std::string> requests;
  std::vector<std::shared_ptr<LocalHookServer::Hold>> holds;
};

namespace {

// A stream whose choice carries `deltas` one chunk each, then ends for `finishReason`, with a
// usage chunk and "[DONE]".
std::string chunkStream(const std::vector<Json> &deltas, const std::string &finishReason) {
  std::string body;
  auto event = [&body](Json choices, std::optional<Json> usage = std::nullopt) {
    Json chunk = {{"id", "c1"},
                  {"object", "chat.completion.chunk"},
                  {"model", "m1"},
                  {"choices", std::move(choices)}};
    if (usage) {
      chunk["usage"] = std::move(*usage);
    }
    body += "data: " + chunk.dump() + "\n\n";
  };
  for (const auto &delta : deltas) {
    event(Json::array({{{"index", 0}, {"delta", delta}}}));
  }
  event(Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finishReason}}}));
  event(Json::array(), Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}});
  body += "data: [DONE]\n\n";
  return body;
}

} // namespace

std::string FakeChatProvider::eventStream(const std::vector<std::string> &parts) {
  std::vector<Json> deltas;
  for (const auto &part : parts) {
    deltas.push_back({{"content", part}});
  }
  return chunkStream(deltas, "stop");
}

std::string FakeChatProvider::toolCallStream(const std::string &name, const std::string &arguments,
                                             const std::string &callId, const std::string &before) {
  const Json call = {{"index", 0},
                     {"id", callId},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", arguments}}}};
  std::vector<Json> deltas;
  if (!before.empty()) {
    deltas.push_back({{"role", "assistant"}, {"content", before}});
  }
  deltas.push_back({{"role", "assistant"}, {"tool_calls", Json::array({call})}});
  return chunkStream(deltas, "tool_calls");
}

FakeChatProvider::FakeChatProvider(Executor executor) : state_(std::make_shared<State>()) {
  LocalHookServer::Options options;
  options.clock = Clock::system();
  options.maxBodyBytes = 16 * 1024 * 1024;
  std::weak_ptr<State> weak = state_;
  auto handler = [weak,
                  this](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
    auto state = weak.lock();
    if (!state) {
      co_return LocalHookServer::Response::text(503, "gone");
    }
    state->requests.push_back(request.body);
    if (request.path != "/v1/chat/completions") {
      co_return LocalHookServer::Response::text(404, "unknown path");
    }
    const Json posted = Json::parse(request.body, nullptr, false);
    const bool offersTools =
        posted.is_object() && posted.contains("tools") && !posted["tools"].empty();
    const Reply reply = sideReply && !offersTools            ? *sideReply
                        : state->next < state->script.size() ? state->script[state->next++]
                                                             : fallback;
    switch (reply.kind) {
    case Reply::Kind::failure: {
      Json body = {{"error", {{"message", reply.errorMessage}}}};
      co_return LocalHookServer::Response{reply.status, "application/json", body.dump()};
    }
    case Reply::Kind::hold: {
      auto hold = std::make_shared<LocalHookServer::Hold>(std::chrono::minutes(10));
      state->holds.push_back(hold);
      co_return hold;
    }
    case Reply::Kind::toolCall:
      co_return LocalHookServer::Response{
          200, "text/event-stream",
          toolCallStream(reply.parts.at(0), reply.parts.at(1),
                         "call_" + std::to_string(state->requests.size()), reply.parts.at(2))};
    case Reply::Kind::text:
      break;
    }
    co_return LocalHookServer::Response{200, "text/event-stream", eventStream(reply.parts)};
  };
  server_ = std::make_unique<LocalHookServer>(std::move(executor), std::move(options),
                                              std::move(handler));
}

FakeChatProvider::~FakeChatProvider() = default;

std::uint16_t FakeChatProvider::start() { return server_->start(); }
void FakeChatProvider::stop() { server_->stop(); }

std::string FakeChatProvider::baseURL() const {
  auto port = server_->port();
  if (!port) {
    throw std::logic_error("FakeChatProvider is not running");
  }
  return "http://127.0.0.1:" + std::to_string(*port) + "/v1";
}

void FakeChatProvider::enqueue(Reply reply) { state_->script.push_back(std::move(reply)); }

const std::vector<std::string> &FakeChatProvider::requests() const { return state_->requests; }

std::size_t FakeChatProvider::held() const {
  std::size_t count = 0;
  for (const auto &hold : state_->holds) {
    count += hold->isSettled() ? 0 : 1;
  }
  return count;
}

namespace {

void writeJSONFile(const std::filesystem::path &file, const Json &value) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::trunc);
  out << value.dump(2);
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

} // namespace

void FakeChatProvider::writeOpenCodeConfig(const std::filesystem::path &configDirectory) const {
  const Json provider = {{"npm", "@ai-sdk/openai-compatible"},
                         {"name", "Fake"},
                         {"options", {{"baseURL", baseURL()}, {"apiKey", "x"}}},
                         {"models", {{"m1", {{"name", "M1"}, {"tool_call", true}}}}}};
  writeJSONFile(configDirectory / "opencode.json",
                {{"$schema", "https://opencode.ai/config.json"},
                 {"autoupdate", false},
                 {"share", "disabled"},
                 {"provider", {{"fake", provider}}},
                 {"model", "fake/m1"},
                 {"small_model", "fake/m1"},
                 {"permission", {{"bash", "ask"}, {"edit", "ask"}}}});
}

void FakeChatProvider::writePiConfig(const std::filesystem::path &agentDirectory) const {
  Json models = {
      {"providers",
       {{"fake",
         {{"baseUrl", baseURL()},
          {"api", "openai-completions"},
          {"apiKey", "x"},
          {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
          {"models", Json::array({{{"id", "m1"}}})}}}}}};
  Json settings = {{"defaultProvider", "fake"}, {"defaultModel", "m1"}};
  writeJSONFile(agentDirectory / "models.json", models);
  writeJSONFile(agentDirectory / "settings.json", settings);
}

} // namespace kestro::testing
