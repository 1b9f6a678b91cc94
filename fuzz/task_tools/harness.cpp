// The task tools as an agent reaches them. The first byte picks the side:
//   0  an HTTP request to the loopback tools server, read and handled by the tool API over a
//      real token registry and task store ("Bearer good" names the task): every answer is a JSON
//      object, an error answer carries its text, and no request without the task's token gets
//      past the token check;
//   1  a line to the MCP server: at most one answer, one line of a JSON-RPC 2.0 object that
//      carries the request's id (null when it has none that is a text or a number);
//   2  a tools server answer as the tools client reads it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "support/fakes/FakePreviewSharing.hpp"
#include "tools/MCPServer.hpp"
#include "tools/ToolsWire.hpp"

namespace {

using namespace kestro;

constexpr std::size_t maxBody = LocalToolAPI::maxBodyBytes;

// Records nothing and answers every tool with the same artifact.
class ServiceStandIn : public tools::ToolsService {
public:
  Awaitable<Artifact> shareFile(tools::ShareFileRequest) override { co_return artifact(); }
  Awaitable<Artifact> shareLink(tools::ShareLinkRequest) override { co_return artifact(); }
  Awaitable<Artifact> sharePreview(tools::SharePreviewRequest) override { co_return artifact(); }
  Awaitable<void> stopShare(tools::StopShareRequest) override { co_return; }
  Awaitable<std::vector<Artifact>> listShares() override {
    co_return std::vector<Artifact>{artifact()};
  }

private:
  static Artifact artifact() {
    Artifact artifact;
    artifact.id = "art-1";
    artifact.kind = ArtifactKind::link;
    artifact.title = "T";
    artifact.url = "https://example.com/x";
    artifact.createdAt = "2024-05-01T09:30:00Z";
    return artifact;
  }
};

struct Rig {
  boost::asio::io_context io;
  std::shared_ptr<Clock> clock = std::make_shared<fuzz::FixedClock>(1714555800000);
  LocalToolAPI api;
  std::shared_ptr<tools::MCPServer> mcp;

  Rig() {
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    configuration.clock = clock;
    api.store = TaskStore::make(io.get_executor(), configuration);
    api.registry = TaskContextRegistry::create(clock);
    api.resolveWait = Duration::zero();
    // Answers each preview with an artifact of its own on the port asked for, and lists none.
    auto previews = std::make_shared<kestro::testing::FakePreviewSharing>();
    previews->sharing.emplace();
    previews->sharing->listed = false;
    api.previews = [previews]() -> std::shared_ptr<PreviewSharing> { return previews; };
    api.isPaired = [] { return true; };
    api.previewShared = [](PreviewShareEvent) {};
    api.home = "/home/user";
    token = api.registry->issue("claude:task-1");

    tools::MCPServer::Settings settings;
    settings.version = "1.0.5";
    settings.service = std::make_shared<ServiceStandIn>();
    settings.local = tools::LocalContext{"/w", "/home/user", "/usr/bin"};
    settings.cliPath = "/opt/kestro";
    settings.clock = clock;
    settings.log = [](const std::string &) {};
    mcp = tools::MCPServer::make(std::move(settings));
  }

  template <typename T> T run(Awaitable<T> work) {
    std::optional<T> result;
    boost::asio::co_spawn(
        io, [&]() -> Awaitable<void> { result.emplace(co_await std::move(work)); },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!result) {
      fuzz::fail();
    }
    return std::move(*result);
  }

  std::string token;
};

Rig &rig() {
  static Rig value;
  return value;
}

void toolRequest(std::string_view bytes) {
  LocalHookServer::Request request;
  try {
    request = LocalHookServer::parseRequest(bytes, maxBody);
  } catch (const LocalHookServer::BadRequest &) {
    return;
  }
  // The request names the task by a stand-in word; the rig's own token goes in its place.
  const auto authorization = request.header("authorization");
  const bool named = authorization && *authorization == "Bearer good";
  if (named) {
    for (auto &[name, value] : request.headers) {
      if (value == "Bearer good") {
        value = "Bearer " + rig().token;
      }
    }
  }
  const LocalHookServer::Response response = rig().run(rig().api.handle(request));
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_object() || (response.status >= 400 && !body.contains("error"))) {
    fuzz::fail();
  }
  if (!named && response.status != 401 && response.status != 404 && response.status != 405) {
    fuzz::fail(); // past the token check without the task's token
  }
}

void mcpLine(std::string_view line) {
  const auto answer = rig().run(rig().mcp->handle(std::string(line)));
  if (!answer) {
    return;
  }
  const Json reply = Json::parse(*answer, nullptr, false);
  if (answer->find('\n') != std::string::npos || !reply.is_object() ||
      reply.value("jsonrpc", "") != "2.0" || !reply.contains("id")) {
    fuzz::fail();
  }
  // The request's own id when it is a text or a number; null for any other.
  const Json request = Json::parse(line, nullptr, false);
  const bool usableId = request.is_object() && request.contains("id") &&
                        (request["id"].is_string() || request["id"].is_number());
  if (usableId ? reply["id"] != request["id"] : !reply["id"].is_null()) {
    fuzz::fail();
  }
}

void toolsAnswer(std::string_view text) {
  try {
    (void)ProtocolJSON::decode<tools::ArtifactResponse>(text);
  } catch (const DecodingError &) {
  }
  try {
    (void)ProtocolJSON::decode<tools::ArtifactListResponse>(text);
  } catch (const DecodingError &) {
  }
  try {
    (void)ProtocolJSON::decode<tools::ToolsErrorResponse>(text);
  } catch (const DecodingError &) {
  }
}

} // namespace

KESTRO_FUZZ_TARGET(task_tools) {
  const fuzz::Input input(data, size);
  switch (input.selector % 3) {
  case 0:
    toolRequest(input.rest);
    break;
  case 1:
    mcpLine(input.rest);
    break;
  default:
    toolsAnswer(input.rest);
    break;
  }
  return 0;
}
