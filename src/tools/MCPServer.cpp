/*
 * Answers JSON-RPC lines in layers: run starts a task per line, handle parses the line and encodes
 * the answer, handleMessage checks the message and picks the method, callTool checks the tool's
 * params, and perform runs the tool. Malformed requests and unknown names become error envelopes,
 * while a tool that was found but failed becomes a normal result flagged isError. The member
 * coroutines hold a shared pointer to the server while they are suspended, so it has to be owned
 * by one, which make ensures. The constructor completes the settings, and the concurrent tasks
 * only read them afterwards.
 */
#include "tools/MCPServer.hpp"

#include <cmath>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "util/Text.hpp"

namespace kestro::tools {
namespace {

// The part common to results and errors. A null id marks an answer to a message whose id couldn't
// be read or isn't acceptable.
Json envelope(Json id) { return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}}; }

Json errorEnvelope(Json id, int code, std::string message) {
  Json out = envelope(std::move(id));
  out["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return out;
}

Json resultEnvelope(Json id, Json result) {
  Json out = envelope(std::move(id));
  out["result"] = std::move(result);
  return out;
}

// The answer is written as one line, so an encoding failure must not escape into the request task;
// it yields the JSON word null instead.
std::string encodedLine(const Json &value) {
  try {
    return ProtocolJSON::encode(value);
  } catch (const std::exception &) {
    return "null";
  }
}

// A whole-valued number reads as an integer, as the protocol's ids are echoed.
Json normalisedNumbers(Json value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bounds lie just inside the 64-bit signed range (about 9.22e18), because casting a double
    // outside it is undefined. An id of 7.0 is echoed as 7, while 7.5 and 1e19 stay
    // floating-point.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 &&
        number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return value;
}

} // namespace

MCPServer::MCPServer(Settings settings) : settings_(std::move(settings)) {
  // Gives the reason a value in every case, so perform can dereference it without a check when
  // there is no service.
  if (!settings_.unavailableReason) {
    settings_.unavailableReason = std::string(defaultUnavailableReason);
  }
  settings_.clock = Clock::required(std::move(settings_.clock), "MCPServer");
  if (!settings_.log) {
    // An empty std::function throws when called, so a missing log is replaced by one that does
    // nothing.
    settings_.log = [](const std::string &) {};
  }
}

std::shared_ptr<MCPServer> MCPServer::make(Settings settings) {
  // The constructor is private and std::make_shared couldn't reach it, hence the plain new inside
  // a member.
  return std::shared_ptr<MCPServer>(new MCPServer(std::move(settings)));
}

std::string MCPServer::instructions(const std::optional<std::string> &cliPath) {
  std::string text =
      "Use these tools to show your work to the user. They sent this task from their phone "
      "through Kestro and cannot see this computer's screen or open its localhost URLs. Use "
      "share_preview for web pages (pass `command` so Kestro keeps the dev server running, or "
      "`directory` for a static build), share_file for screenshots and other files, and "
      "share_link for public URLs.";
  if (cliPath) {
    text +=
        " The same tools are available as a command-line program at " + *cliPath + " (see --help).";
  }
  return text;
}

// Reads on while earlier requests are still running, so a slow share doesn't hold up a ping.
// Answers can therefore leave in another order than the requests came, and the client pairs them
// by id.
Awaitable<void> MCPServer::run(AsyncQueue<std::string> lines,
                               std::function<void(std::string)> write) {
  auto self = shared_from_this();
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<TaskHandle> children;
  try {
    while (auto line = co_await lines.next()) {
      // Drops the handles of finished requests before adding a new one; otherwise the vector would
      // grow with each line for the life of the server.
      std::erase_if(children, [](const TaskHandle &child) { return child.isFinished(); });
      // The answers go out whole, one at a time: they are written on this one thread.
      children.push_back(spawnTask(
          executor,
          [self, write, line = std::move(*line)]() -> Awaitable<void> {
            std::optional<std::string> answer = co_await self->handle(line);
            if (answer) {
              write(*answer);
            }
          },
          "mcp request"));
    }
  } catch (...) {
    // Reached when reading or spawning throws, cancellation of this coroutine included: the
    // requests still running are cancelled and the exception goes on to the caller.
    for (const auto &child : children) {
      child.cancel();
    }
    throw;
  }
  // Every request read is answered before the server returns.
  for (const auto &child : children) {
    co_await child.join();
  }
}

Awaitable<std::optional<std::string>> MCPServer::handle(std::string line) {
  auto self = shared_from_this();
  const std::string trimmed = text::trimmed(line);
  // A blank line is skipped silently and not reported as a parse error.
  if (trimmed.empty()) {
    co_return std::nullopt;
  }
  Json message;
  try {
    message = ProtocolJSON::parse(trimmed);
  } catch (const DecodingError &) {
    // The id is null because nothing could be read from the line.
    co_return encodedLine(errorEnvelope(nullptr, -32700, "Parse error: not valid JSON"));
  }
  if (message.is_array()) {
    co_return encodedLine(
        errorEnvelope(nullptr, -32600, "Invalid Request: batches are not supported"));
  }
  if (!message.is_object()) {
    co_return encodedLine(
        errorEnvelope(nullptr, -32600, "Invalid Request: expected a JSON object"));
  }
  std::optional<Json> answer = co_await self->handleMessage(std::move(message));
  if (!answer) {
    co_return std::nullopt;
  }
  co_return encodedLine(*answer);
}

// The order of the checks decides the answer: first the method, then whether there is an id, then
// the id's type, then the version. Only messages that pass them all reach the dispatch by name.
Awaitable<std::optional<Json>> MCPServer::handleMessage(Json message) {
  auto self = shared_from_this();
  if (message.empty()) {
    co_return errorEnvelope(nullptr, -32600, "Invalid Request: missing method");
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    // This is a response, not a request; answering it with an error would have the two sides
    // replying to replies.
    if (message.contains("result") || message.contains("error")) {
      co_return std::nullopt;
    }
    Json id = message.contains("id") ? normalisedNumbers(message["id"]) : Json(nullptr);
    co_return errorEnvelope(std::move(id), -32600, "Invalid Request: missing method");
  }
  const std::string name = method->get<std::string>();
  auto idMember = message.find("id");
  // Comes before the version check and the dispatch, so a message without an id gets no answer and
  // has no effect, whatever its method: {"method":"ping"} yields nothing.
  if (idMember == message.end()) {
    co_return std::nullopt; // a notification
  }
  // Rejects an explicit null too, which JSON-RPC keeps for answers whose id is unknown.
  if (!idMember->is_number() && !idMember->is_string()) {
    co_return errorEnvelope(nullptr, -32600, "Invalid Request: id must be a string or number");
  }
  Json id = normalisedNumbers(*idMember);
  auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    co_return errorEnvelope(std::move(id), -32600, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  std::optional<Json> params;
  if (auto found = message.find("params"); found != message.end()) {
    // An explicit null is stored as a JSON null, so later code has to test is_object as well as
    // presence.
    params = *found;
  }
  if (name == "initialize") {
    co_return resultEnvelope(std::move(id), initializeResult(params));
  }
  if (name == "ping") {
    co_return resultEnvelope(std::move(id), Json::object());
  }
  if (name == "tools/list") {
    Json tools = Json::array();
    // Lists exactly the tools in MCPCatalogue::all, the same table fromRawName searches, so what
    // is listed can also be called.
    for (MCPTool tool : MCPCatalogue::all) {
      tools.push_back(MCPCatalogue::listing(tool));
    }
    co_return resultEnvelope(std::move(id), Json{{"tools", std::move(tools)}});
  }
  if (name == "tools/call") {
    Json answer = co_await self->callTool(std::move(id), std::move(params));
    co_return answer;
  }
  co_return errorEnvelope(std::move(id), -32601, "Method not found: " + name);
}

// Settles the protocol version: a supported one the client asked for is echoed, and anything else
// gets the latest. Asking for "2024-11-05" returns "2024-11-05"; an unknown, missing or non-string
// version returns "2025-06-18".
Json MCPServer::initializeResult(const std::optional<Json> &params) const {
  std::string version(latestProtocolVersion);
  if (params && params->is_object()) {
    auto asked = params->find("protocolVersion");
    if (asked != params->end() && asked->is_string()) {
      const auto &text = asked->get_ref<const std::string &>();
      for (auto supported : supportedProtocolVersions) {
        if (supported == text) {
          version = text;
        }
      }
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", "kestro"}, {"version", settings_.version}}},
              {"instructions", instructions(settings_.cliPath)}};
}

Awaitable<Json> MCPServer::callTool(Json id, std::optional<Json> params) {
  auto self = shared_from_this();
  // The presence test comes first because operator[] on a mutable object would insert a null
  // "name" when there is none.
  if (!params || !params->is_object() || !params->contains("name") ||
      !(*params)["name"].is_string()) {
    co_return errorEnvelope(std::move(id), -32602, "Invalid params: tools/call needs a tool name");
  }
  const std::string name = (*params)["name"].get<std::string>();
  auto tool = MCPCatalogue::fromRawName(name);
  if (!tool) {
    co_return errorEnvelope(std::move(id), -32602, "Unknown tool: " + name);
  }
  Json arguments = Json::object();
  // Missing and null arguments both count as an empty object, so list_shares can be called without
  // any.
  if (auto found = params->find("arguments"); found != params->end() && !found->is_null()) {
    if (!found->is_object()) {
      co_return errorEnvelope(std::move(id), -32602, "Invalid params: arguments must be an object");
    }
    arguments = *found;
  }
  const Outcome outcome = co_await self->perform(*tool, std::move(arguments));
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", outcome.text}}})}};
  // The flag is added for failures only; a successful result carries just its content.
  if (outcome.isError) {
    result["isError"] = true;
  }
  co_return resultEnvelope(std::move(id), std::move(result));
}

Awaitable<MCPServer::Outcome> MCPServer::perform(MCPTool tool, Json arguments) {
  auto self = shared_from_this();
  // Tested before the arguments are looked at, so without a service even a badly formed call gets
  // the reason the tools are unavailable.
  if (!settings_.service) {
    co_return Outcome{*settings_.unavailableReason, true};
  }
  const std::string name(MCPCatalogue::rawName(tool));
  try {
    MCPArguments wrapped(std::move(arguments));
    std::string text = co_await MCPCatalogue::call(tool, std::move(wrapped), settings_.service,
                                                   settings_.local, settings_.clock->wallNow());
    co_return Outcome{std::move(text), false};
  } catch (const MCPArgumentError &failure) {
    co_return Outcome{failure.message(), true};
  } catch (const ToolsError &failure) {
    // Failures of kind server go back to the agent only; other kinds are also logged, with the
    // tool's name in front.
    if (failure.kind() != ToolsError::Kind::server) {
      settings_.log("kestro mcp：" + name + " 失败：" + failure.message());
    }
    co_return Outcome{failure.message(), true};
  } catch (const boost::system::system_error &failure) {
    // Lets a cancellation pass through. Turned into an Outcome, it would look like a failed tool
    // and the cancelled task would go on to write an answer.
    rethrowIfCancelled(failure);
    co_return Outcome{name + " failed: " + describeForUser(std::current_exception()), true};
  } catch (...) {
    co_return Outcome{name + " failed: " + describeForUser(std::current_exception()), true};
  }
}

} // namespace kestro::tools
