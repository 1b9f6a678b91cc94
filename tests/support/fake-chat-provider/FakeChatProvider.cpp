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

std::string FakeChatProvider::eventStream(const std::vector<std::string> &parts) {
  std::string body;
  auto event = [&body](const Json &chunk) { body += "data: " + chunk.dump() + "\n\n"; };
  for (const auto &part : parts) {
    event({{"id", "c1"},
           {"object", "chat.completion.chunk"},
           {"model", "m1"},
           {"choices", Json::array({{{"index", 0}, {"delta", {{"content", part}}}}})}});
  }
  event({{"id", "c1"},
         {"object", "chat.completion.chunk"},
         {"model", "m1"},
         {"choices",
          Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}});
  event({{"id", "c1"},
         {"object", "chat.completion.chunk"},
         {"model", "m1"},
         {"choices", Json::array()},
         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
  body += "data: [DONE]\n\n";
  return body;
}

FakeChatProvider::FakeChatProvider(Executor executor) : state_(std::make_shared<State>()) {
  LocalHookServer::Options options;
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
    const Reply reply =
        state->next < state->script.size() ? state->script[state->next++] : fallback;
    switch (reply.kind) {
    case Reply::Kind::failure: {
      Json body = {{"error", {{"message", reply.errorMessage}}}};
      co_return LocalHookServer::Response{reply.status, "application/json", body.dump()};
    }
    case Reply::Kind::hold: {
      auto hold = std::make_shared<LocalHookServer::Hold>(600.0);
      state->holds.push_back(hold);
      co_return hold;
    }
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

void FakeChatProvider::writePiConfig(const std::filesystem::path &agentDirectory) const {
  std::filesystem::create_directories(agentDirectory);
  Json models = {
      {"providers",
       {{"fake",
         {{"baseUrl", baseURL()},
          {"api", "openai-completions"},
          {"apiKey", "x"},
          {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
          {"models", Json::array({{{"id", "m1"}}})}}}}}};
  Json settings = {{"defaultProvider", "fake"}, {"defaultModel", "m1"}};
  const std::vector<std::pair<std::string, Json>> files{{"models.json", models},
                                                        {"settings.json", settings}};
  for (const auto &[name, value] : files) {
    std::ofstream file(agentDirectory / name, std::ios::trunc);
    file << value.dump(2);
    if (!file) {
      throw std::runtime_error("cannot write " + (agentDirectory / name).string());
    }
  }
}

} // namespace kestro::testing
