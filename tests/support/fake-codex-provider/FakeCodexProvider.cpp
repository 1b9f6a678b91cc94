#include "support/fake-codex-provider/FakeCodexProvider.hpp"

#include <fstream>
#include <stdexcept>

#include "connector_kit/net/LocalHookServer.hpp"

namespace kestro::testing {

namespace {

JSONValue usage() {
  return JSONValue::object({{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}});
}

std::string responseId(int number) { return "resp_" + std::to_string(number); }

// The frame of every reply: created, the item added, what `middle` adds, the item done, and
// the completion.
std::vector<JSONValue> framed(int number, const JSONValue &addedItem, const JSONValue &doneItem,
                              std::vector<JSONValue> middle = {}) {
  std::vector<JSONValue> events{
      JSONValue::object({{"type", "response.created"},
                         {"response", JSONValue::object({{"id", responseId(number)}})}}),
      JSONValue::object(
          {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", addedItem}}),
  };
  for (auto &event : middle) {
    events.push_back(std::move(event));
  }
  events.push_back(JSONValue::object(
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", doneItem}}));
  events.push_back(JSONValue::object(
      {{"type", "response.completed"},
       {"response", JSONValue::object({{"id", responseId(number)}, {"usage", usage()}})}}));
  return events;
}

} // namespace

// ---- replies ---------------------------------------------------------------------------------

FakeCodexProvider::Reply FakeCodexProvider::Reply::text(std::vector<std::string> parts) {
  Reply reply;
  reply.events = [parts](int number) {
    const std::string itemId = "msg_" + std::to_string(number);
    std::string whole;
    std::vector<JSONValue> deltas;
    for (const auto &part : parts) {
      whole += part;
      deltas.push_back(JSONValue::object({{"type", "response.output_text.delta"},
                                          {"item_id", itemId},
                                          {"output_index", 0},
                                          {"content_index", 0},
                                          {"delta", part}}));
    }
    auto message = [&](JSONValue content) {
      return JSONValue::object({{"type", "message"},
                                {"role", "assistant"},
                                {"id", itemId},
                                {"content", std::move(content)}});
    };
    JSONValue text = JSONValue::object({{"type", "output_text"}, {"text", whole}});
    return framed(number, message(JSONValue::array({})), message(JSONValue::array({text})),
                  std::move(deltas));
  };
  return reply;
}

namespace {

FakeCodexProvider::Reply callReply(std::string name, std::optional<std::string> space,
                                   const JSONValue &arguments, std::optional<std::string> callId) {
  FakeCodexProvider::Reply reply;
  const std::string encoded = arguments.acpLineOrThrow();
  reply.events = [name, space, encoded, callId](int number) {
    JSONValue::Object members{{"type", "function_call"},
                              {"id", "fc_" + std::to_string(number)},
                              {"call_id", callId.value_or("call_" + std::to_string(number))},
                              {"name", name},
                              {"arguments", encoded}};
    if (space) {
      members.emplace("namespace", *space);
    }
    const JSONValue item(std::move(members));
    return framed(number, item, item);
  };
  return reply;
}

} // namespace

FakeCodexProvider::Reply FakeCodexProvider::Reply::functionCall(std::string name,
                                                                JSONValue arguments,
                                                                std::optional<std::string> callId) {
  return callReply(std::move(name), std::nullopt, arguments, std::move(callId));
}

FakeCodexProvider::Reply FakeCodexProvider::Reply::mcpCall(const std::string &server,
                                                           std::string tool, JSONValue arguments) {
  return callReply(std::move(tool), "mcp__" + server, arguments, std::nullopt);
}

FakeCodexProvider::Reply
FakeCodexProvider::Reply::escalatedCommand(std::string command, std::string justification,
                                           std::optional<std::string> callId) {
  return functionCall("exec_command",
                      JSONValue::object({{"cmd", std::move(command)},
                                         {"sandbox_permissions", "require_escalated"},
                                         {"justification", std::move(justification)}}),
                      std::move(callId));
}

FakeCodexProvider::Reply FakeCodexProvider::Reply::applyPatch(std::string patch,
                                                              std::optional<std::string> callId) {
  std::string command = "apply_patch <<'EOF'\n*** Begin Patch\n" + patch + "*** End Patch\nEOF\n";
  return functionCall("exec_command", JSONValue::object({{"cmd", std::move(command)}}),
                      std::move(callId));
}

FakeCodexProvider::Reply FakeCodexProvider::Reply::failure(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.errorBody = std::move(body);
  return reply;
}

FakeCodexProvider::Reply FakeCodexProvider::Reply::raw(std::vector<JSONValue> events) {
  Reply reply;
  reply.events = [events](int) { return events; };
  return reply;
}

std::string FakeCodexProvider::eventStream(const std::vector<JSONValue> &events) {
  std::string body;
  for (const auto &event : events) {
    const JSONValue *type = event["type"];
    body += "event: ";
    body += type != nullptr && type->stringValue() != nullptr ? *type->stringValue() : "message";
    body += "\ndata: ";
    body += event.acpLineOrThrow();
    body += "\n\n";
  }
  return body;
}

// ---- server ----------------------------------------------------------------------------------

FakeCodexProvider::FakeCodexProvider(Executor executor) : state_(std::make_shared<State>()) {
  LocalHookServer::Options options;
  options.clock = Clock::system();
  options.maxBodyBytes = maxBodyBytes;
  std::weak_ptr<State> weak = state_;
  // `fallback` is read when a request arrives, so a test may change it at any time.
  auto handler = [weak,
                  this](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
    auto state = weak.lock();
    if (!state) {
      co_return LocalHookServer::Response::text(503, "gone");
    }
    JSONValue body;
    try {
      body = JSONValue::parse(request.body);
    } catch (const std::exception &) {
    }
    state->requests.push_back({request.path, request.headers, body});
    if (request.path != "/v1/responses") {
      co_return LocalHookServer::Response::text(404, "unknown path");
    }
    const Reply reply =
        state->next < state->script.size() ? state->script[state->next++] : fallback;
    const int number = ++state->served;
    if (reply.status != 200 || !reply.events) {
      co_return LocalHookServer::Response::text(reply.status, reply.errorBody);
    }
    co_return LocalHookServer::Response{200, "text/event-stream",
                                        eventStream(reply.events(number))};
  };
  server_ = std::make_unique<LocalHookServer>(std::move(executor), std::move(options),
                                              std::move(handler));
}

FakeCodexProvider::~FakeCodexProvider() = default;

std::uint16_t FakeCodexProvider::start() { return server_->start(); }
void FakeCodexProvider::stop() { server_->stop(); }

std::uint16_t FakeCodexProvider::port() const {
  auto bound = server_->port();
  if (!bound) {
    throw std::logic_error("FakeCodexProvider is not running");
  }
  return *bound;
}

std::string FakeCodexProvider::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeCodexProvider::enqueue(Reply reply) { state_->script.push_back(std::move(reply)); }

std::string FakeCodexProvider::configTOML() const {
  return std::string("model = \"") + model + "\"\n" + "model_provider = \"" + providerName +
         "\"\n\n[model_providers." + providerName + "]\nname = \"" + providerName +
         "\"\nbase_url = \"" + baseURL() +
         "\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n"
         "supports_websockets = false\n";
}

void FakeCodexProvider::writeConfig(const std::filesystem::path &codexHome) const {
  std::filesystem::create_directories(codexHome);
  std::ofstream file(codexHome / "config.toml", std::ios::trunc);
  file << configTOML();
  if (!file) {
    throw std::runtime_error("cannot write " + (codexHome / "config.toml").string());
  }
}

} // namespace kestro::testing
