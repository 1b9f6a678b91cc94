#pragma once

// The daemon's side of the task tools API: the loopback server's request handling for an agent
// inside a phone-sent task. Each request's bearer token names its task; after the pairing check
// a file or link goes through the artifact service, a preview through the preview service, and
// stop and list act on the task's artifacts in the store. Every answer is JSON, and each request
// is held at most 150 s while its work runs on in a task of its own.
//
//   LocalToolAPI api{registry, store, artifacts, previews, isPaired, previewShared, 5};
//   auto server = api.makeServer(executor, clock);   // then start() it on the main context
//
// A plain value copied into every request; the services it calls keep all state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/services/PreviewOrigin.hpp"
#include "agent_core/services/PreviewSharing.hpp"
#include "agent_core/services/ToolAPISettings.hpp"
#include "connector_kit/net/LocalHookServer.hpp"

namespace kestro {

class ArtifactService;
class TaskContextRegistry;
class TaskStore;

// A refusal of the tool server's own checks: the reply's status and its `error` text.
class ToolError : public Error {
public:
  ToolError(int status, std::string message)
      : Error("tool request refused (" + std::to_string(status) + "): " + message, message),
        status_(status) {}
  int status() const { return status_; }
  const std::string &message() const { return ownUserMessage(); }

private:
  int status_;
};

struct LocalToolAPI {
  std::shared_ptr<TaskContextRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ArtifactService> artifacts;
  // The current preview service; none when the host has none.
  std::function<std::shared_ptr<PreviewSharing>()> previews;
  std::function<bool()> isPaired;
  // Told of every preview shared, on the request's own task.
  std::function<void(PreviewShareEvent)> previewShared;
  // How long a token issued but not yet bound is waited for.
  Duration resolveWait = std::chrono::seconds(5);
  // What a leading "~" of a preview folder stands for; empty: this user's home folder.
  std::string home;
  // Where each request's work runs; the owner of the API ends it.
  std::shared_ptr<TaskScope> work = std::make_shared<TaskScope>();

  static constexpr Duration holdTimeout = std::chrono::seconds(150);
  static constexpr std::size_t maxBodyBytes = 65536;

  enum class Route { file, link, preview, stop, list };
  static std::optional<Route> route(std::string_view path);
  static std::string_view path(Route route);

  // The request handler and the refusal responder of the tool server.
  ToolAPIRoutes routes() const;
  // A built but unstarted loopback server: no port file, no secret, the body limit above.
  std::shared_ptr<LocalHookServer>
  makeServer(Executor executor, std::shared_ptr<Clock> clock,
             std::optional<std::uint16_t> requestedPort = {}) const;

  // The held reply for one request.
  LocalHookServer::Reply reply(LocalHookServer::Request request, const Executor &executor) const;
  // The response after all routing and work; never throws (but for cancellation).
  Awaitable<LocalHookServer::Response> handle(LocalHookServer::Request request) const;

  static LocalHookServer::Response error(int status, const std::string &message);
  // The token of an "Authorization" value "Bearer <token>" (scheme word in any letter case).
  static std::optional<std::string> bearerToken(const std::optional<std::string> &header);
  // The preview origin the request asks for; throws ToolError.
  struct PreviewRequest {
    std::optional<std::int64_t> port;
    std::optional<std::string> directory;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> path; // env.PATH
    std::optional<std::string> title;
  };
  static PreviewRequest decodePreview(std::string_view body);
  static PreviewOrigin previewOrigin(const PreviewRequest &request,
                                     const std::optional<std::string> &fallbackCwd,
                                     const std::string &home);
  // The folder a "~", absolute path names, normalised; throws ToolError when it is not one.
  static std::string existingDirectory(const std::string &given, std::string_view label,
                                       const std::string &home);

  // The tool API over what the host gives it, as the request handling of its tool server (the
  // host's `toolAPI` maker).
  static ToolAPIRoutes fromSettings(ToolAPISettings settings);

private:
  Awaitable<LocalHookServer::Response> sharePreview(std::string taskId, std::string body) const;
  Awaitable<LocalHookServer::Response> stop(std::string taskId, std::string id) const;
};

} // namespace kestro
