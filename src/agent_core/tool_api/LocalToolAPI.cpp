#include "agent_core/tool_api/LocalToolAPI.hpp"

#include <filesystem>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/previews/PreviewShareRules.hpp"
#include "async/Async.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

using Response = LocalHookServer::Response;

constexpr std::string_view timeoutText = "Kestro 处理超时，请稍后重试";
constexpr std::string_view missingTokenText =
    "缺少任务 token：只能在 Kestro 从手机下发的任务里使用（需要 KESTRO_TASK_TOKEN）";
constexpr std::string_view invalidTokenText =
    "任务 token 无效或已过期：只能在 Kestro 从手机下发的任务里使用";
constexpr std::string_view previewsOffText = "预览功能尚未启用";
// This host was built without an artifact service: nothing can be uploaded.
constexpr std::string_view artifactsOffText = "分享文件功能尚未启用";

const PlatformLogger &toolsLog() {
  static const PlatformLogger log = PlatformLogger::agent("tools");
  return log;
}

// Reads a request body as the route's record; a failure is the 400 with the field at fault.
template <typename F>
auto decodeBody(std::string_view body, F read)
    -> decltype(read(std::declval<const JSONReader &>())) {
  try {
    const Json value = ProtocolJSON::parse(body.empty() ? std::string_view("{}") : body);
    const JSONReader reader(value);
    reader.object();
    return read(reader);
  } catch (const DecodingError &failure) {
    const CodingPath &path = failure.codingPath();
    switch (failure.kind()) {
    case DecodingError::Kind::keyNotFound: {
      std::string key;
      if (!path.empty()) {
        if (auto *name = std::get_if<std::string>(&path.back())) {
          key = *name;
        }
      }
      throw ToolError(400, "请求缺少字段 " + key);
    }
    case DecodingError::Kind::valueNotFound:
    case DecodingError::Kind::typeMismatch: {
      std::string joined;
      for (const auto &key : path) {
        if (!joined.empty()) {
          joined += '.';
        }
        if (auto *name = std::get_if<std::string>(&key)) {
          joined += *name;
        } else {
          joined += std::to_string(std::get<std::size_t>(key));
        }
      }
      throw ToolError(400, "请求字段 " + (joined.empty() ? std::string("(根)") : joined) +
                               " 的类型不对");
    }
    case DecodingError::Kind::dataCorrupted:
      break;
    }
    throw ToolError(400, "请求体不是合法的 JSON 对象");
  }
}

Response artifactReply(const Artifact &artifact) {
  return Response::json(ProtocolJSON::encode(Json{{"artifact", artifact.toJSON()}}));
}

Response emptyOK() { return Response::json("{}"); }

std::string trimmedOrNone(const std::optional<std::string> &value) {
  return value ? text::trimmed(*value) : std::string();
}

// "/" followed by the pieces of the path with "." and ".." resolved, never above "/".
std::string normalisedAbsolute(std::string_view path) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string piece(path.substr(start, end - start));
    if (piece == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto &piece : kept) {
    out += '/' + piece;
  }
  return out.empty() ? "/" : out;
}

} // namespace

// ---- routes -------------------------------------------------------------------------------

std::optional<LocalToolAPI::Route> LocalToolAPI::route(std::string_view path) {
  for (Route each : {Route::file, Route::link, Route::preview, Route::stop, Route::list}) {
    if (LocalToolAPI::path(each) == path) {
      return each;
    }
  }
  return std::nullopt;
}

std::string_view LocalToolAPI::path(Route route) {
  switch (route) {
  case Route::file:
    return "/v1/share/file";
  case Route::link:
    return "/v1/share/link";
  case Route::preview:
    return "/v1/share/preview";
  case Route::stop:
    return "/v1/share/stop";
  case Route::list:
    return "/v1/share/list";
  }
  return {};
}

LocalHookServer::Response LocalToolAPI::error(int status, const std::string &message) {
  try {
    return {status, std::string("application/json"),
            ProtocolJSON::encode(Json{{"error", message}})};
  } catch (const std::exception &) {
    return {status, std::string("application/json"), R"({"error":"internal error"})"};
  }
}

std::optional<std::string> LocalToolAPI::bearerToken(const std::optional<std::string> &header) {
  if (!header) {
    return std::nullopt;
  }
  const std::string_view value = text::trimmedBlanksAndTabs(*header);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = value.substr(0, space);
  std::string_view rest = value.substr(space + 1);
  // Empty pieces are dropped: further spaces after the first one belong to the separator.
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  if (scheme.empty() || rest.empty() || text::asciiLowercased(scheme) != "bearer") {
    return std::nullopt;
  }
  const std::string_view token = text::trimmedBlanksAndTabs(rest);
  if (token.empty()) {
    return std::nullopt;
  }
  return std::string(token);
}

ToolAPIRoutes LocalToolAPI::routes() const {
  ToolAPIRoutes routes;
  const LocalToolAPI api = *this;
  routes.handler = [api](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return api.reply(std::move(request), executor);
  };
  routes.errorResponder = &LocalToolAPI::error;
  // Only a caller with a token of a task keeps its connection when they run out: a local
  // process without one cannot hold them all and lock the agents out.
  routes.vouchesFor = [registry = registry](const LocalHookServer::Request &head) {
    const auto token = bearerToken(head.header("authorization"));
    return registry && token && registry->knows(*token);
  };
  return routes;
}

std::shared_ptr<LocalHookServer>
LocalToolAPI::makeServer(Executor executor, std::shared_ptr<Clock> clock,
                         std::optional<std::uint16_t> requestedPort) const {
  ToolAPIRoutes made = routes();
  LocalHookServer::Options options;
  options.maxBodyBytes = maxBodyBytes;
  options.requestedPort = requestedPort;
  options.errorResponder = std::move(made.errorResponder);
  options.vouchesFor = std::move(made.vouchesFor);
  options.clock = std::move(clock);
  return std::make_shared<LocalHookServer>(std::move(executor), std::move(options),
                                           std::move(made.handler));
}

LocalHookServer::Reply LocalToolAPI::reply(LocalHookServer::Request request,
                                           const Executor &executor) const {
  auto hold = std::make_shared<LocalHookServer::Hold>(
      holdTimeout, [] { return error(504, std::string(timeoutText)); });
  // The work runs to its end even when the hold timed out or the caller went away: a late
  // upload still reaches the task. Only the end of the API's owner cancels it.
  const LocalToolAPI api = *this;
  work->spawn(
      executor,
      [api, hold, request = std::move(request)]() -> Awaitable<void> {
        Response response = co_await api.handle(request);
        hold->answer(std::move(response));
      },
      "tool request");
  return hold;
}

Awaitable<LocalHookServer::Response> LocalToolAPI::handle(LocalHookServer::Request request) const {
  const LocalToolAPI api = *this;
  if (request.method != "POST") {
    co_return error(405, "只支持 POST");
  }
  const auto found = route(request.path);
  if (!found) {
    co_return error(404, "没有这个接口：" + request.path);
  }
  const auto token = bearerToken(request.header("authorization"));
  if (!token) {
    co_return error(401, std::string(missingTokenText));
  }
  const std::optional<std::string> taskId = co_await api.registry->resolve(*token, api.resolveWait);
  if (!taskId) {
    co_return error(401, std::string(invalidTokenText));
  }
  if (!api.isPaired || !api.isPaired()) {
    co_return error(503, std::string(ArtifactServiceError::notPairedText));
  }
  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    switch (*found) {
    case Route::file: {
      auto body = decodeBody(request.body, [](const JSONReader &in) {
        return std::make_pair(in.required<std::string>("path"), in.optional<std::string>("title"));
      });
      if (!api.artifacts) {
        throw ToolError(503, std::string(artifactsOffText));
      }
      auto artifacts = api.artifacts;
      const Artifact artifact =
          co_await artifacts->shareFile(*taskId, std::move(body.first), std::move(body.second));
      response = artifactReply(artifact);
      break;
    }
    case Route::link: {
      auto body = decodeBody(request.body, [](const JSONReader &in) {
        return std::make_pair(in.required<std::string>("url"), in.optional<std::string>("title"));
      });
      if (!api.artifacts) {
        throw ToolError(503, std::string(artifactsOffText));
      }
      auto artifacts = api.artifacts;
      const Artifact artifact =
          co_await artifacts->shareLink(*taskId, std::move(body.first), std::move(body.second));
      response = artifactReply(artifact);
      break;
    }
    case Route::preview:
      response = co_await api.sharePreview(*taskId, request.body);
      break;
    case Route::stop: {
      std::string id = decodeBody(
          request.body, [](const JSONReader &in) { return in.required<std::string>("id"); });
      response = co_await api.stop(*taskId, std::move(id));
      break;
    }
    case Route::list: {
      const std::vector<Artifact> artifacts = api.store->artifacts(*taskId);
      response = Response::json(ProtocolJSON::encode(Json{{"artifacts", toJSONValue(artifacts)}}));
      break;
    }
    }
  } catch (const ArtifactServiceError &refusal) {
    response = error(refusal.status(), refusal.message());
  } catch (const ToolError &refusal) {
    response = error(refusal.status(), refusal.message());
  } catch (const boost::system::system_error &caught) {
    rethrowIfCancelled(caught);
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string message = describeForUser(failure);
    toolsLog().error(LogMessage() << "工具请求失败 " << logPublic(std::string(path(*found))) << "："
                                  << logPrivate(message));
    response = error(500, message);
  }
  co_return *response;
}

// ---- previews -----------------------------------------------------------------------------

LocalToolAPI::PreviewRequest LocalToolAPI::decodePreview(std::string_view body) {
  return decodeBody(body, [](const JSONReader &in) {
    PreviewRequest request;
    request.port = in.optional<std::int64_t>("port");
    request.directory = in.optional<std::string>("directory");
    request.command = in.optional<std::string>("command");
    request.cwd = in.optional<std::string>("cwd");
    if (in.contains("env")) {
      const JSONReader env = in.member("env");
      env.object();
      request.path = env.optional<std::string>("PATH");
    }
    request.title = in.optional<std::string>("title");
    return request;
  });
}

std::string LocalToolAPI::existingDirectory(const std::string &given, std::string_view label,
                                            const std::string &home) {
  std::string expanded = given;
  if (given == "~") {
    expanded = home;
  } else if (given.starts_with("~/")) {
    expanded = home + "/" + given.substr(2);
  }
  if (!expanded.starts_with("/")) {
    throw ToolError(400, std::string(label) + " 必须是绝对路径：" + given);
  }
  const std::string normalised = normalisedAbsolute(expanded);
  std::error_code ec;
  if (!std::filesystem::is_directory(normalised, ec)) {
    throw ToolError(400, std::string(label) + " 不存在或不是目录：" + normalised);
  }
  return normalised;
}

PreviewOrigin LocalToolAPI::previewOrigin(const PreviewRequest &request,
                                          const std::optional<std::string> &fallbackCwd,
                                          const std::string &home) {
  const std::string directory = trimmedOrNone(request.directory);
  const std::string command = trimmedOrNone(request.command);
  PreviewOrigin origin;
  if (!request.port) {
    if (directory.empty()) {
      throw ToolError(400, "需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）");
    }
    if (!command.empty()) {
      throw ToolError(400, "command 需要配 port，不能和 directory 一起用");
    }
    origin.kind = PreviewOrigin::Kind::directory;
    origin.directory = existingDirectory(directory, "directory", home);
    return origin;
  }
  if (!directory.empty()) {
    throw ToolError(400, "port 与 directory 只能给一个");
  }
  const std::int64_t port = *request.port;
  if (port < 1 || port > 65535) {
    throw ToolError(400, "port 必须在 1–65535 之间：" + std::to_string(port));
  }
  origin.port = port;
  if (command.empty()) {
    origin.kind = PreviewOrigin::Kind::port;
    return origin;
  }
  std::string cwd = trimmedOrNone(request.cwd);
  if (cwd.empty() && fallbackCwd && !fallbackCwd->empty()) {
    cwd = *fallbackCwd;
  }
  if (cwd.empty()) {
    throw ToolError(400, "command 需要 cwd（在哪个目录里运行）");
  }
  origin.kind = PreviewOrigin::Kind::command;
  origin.command = command;
  origin.cwd = existingDirectory(cwd, "cwd", home);
  if (std::string path = trimmedOrNone(request.path); !path.empty()) {
    origin.path = std::move(path);
  }
  return origin;
}

Awaitable<LocalHookServer::Response> LocalToolAPI::sharePreview(std::string taskId,
                                                                std::string body) const {
  const LocalToolAPI api = *this;
  std::shared_ptr<PreviewSharing> previews = api.previews ? api.previews() : nullptr;
  if (!previews) {
    throw ToolError(503, std::string(previewsOffText));
  }
  const PreviewRequest request = decodePreview(body);
  std::optional<std::string> fallback;
  if (auto task = api.store->task(taskId)) {
    fallback = task->workingDirectory();
  }
  const std::string home = api.home.empty() ? System::homeDirectory() : api.home;
  const PreviewOrigin origin = previewOrigin(request, fallback, home);
  std::optional<std::string> title;
  if (std::string trimmed = trimmedOrNone(request.title); !trimmed.empty()) {
    title = std::move(trimmed);
  }
  Artifact artifact = co_await previews->share(taskId, origin, title);
  const TaskStore::ArtifactChange change =
      api.store->addArtifact(taskId, artifact, PreviewShareRules::artifactOriginKey(origin));
  for (const auto &displaced : change.displaced) {
    if (displaced.kind == ArtifactKind::preview && displaced.id != artifact.id) {
      co_await previews->stop(displaced.id);
    }
  }
  for (const auto &stored : api.store->artifacts(taskId)) {
    if (stored.id == artifact.id) {
      artifact = stored;
      break;
    }
  }
  if (api.previewShared) {
    api.previewShared(PreviewShareEvent{taskId, artifact, origin});
  }
  co_return artifactReply(artifact);
}

Awaitable<LocalHookServer::Response> LocalToolAPI::stop(std::string taskId,
                                                        std::string given) const {
  const LocalToolAPI api = *this;
  const std::string id = text::trimmed(given);
  if (id.empty()) {
    throw ToolError(400, "缺少 id");
  }
  std::optional<Artifact> found;
  for (const auto &artifact : api.store->artifacts(taskId)) {
    if (artifact.id == id) {
      found = artifact;
      break;
    }
  }
  if (found && found->kind != ArtifactKind::preview) {
    api.store->removeArtifact(taskId, id);
    co_return emptyOK();
  }
  std::shared_ptr<PreviewSharing> previews = api.previews ? api.previews() : nullptr;
  if (!previews) {
    throw ToolError(503, std::string(previewsOffText));
  }
  if (found) {
    co_await previews->stop(id);
    api.store->removeArtifact(taskId, id);
    co_return emptyOK();
  }
  const std::vector<ActivePreview> live = co_await previews->active();
  for (const auto &preview : live) {
    if (preview.previewId == id && preview.taskId == taskId) {
      co_await previews->stop(id);
      api.store->removeArtifact(taskId, id);
      co_return emptyOK();
    }
  }
  throw ToolError(404, "这个任务没有 id 为 " + id + " 的分享");
}

ToolAPIRoutes LocalToolAPI::fromSettings(ToolAPISettings settings) {
  LocalToolAPI api;
  api.registry = std::move(settings.registry);
  api.store = std::move(settings.store);
  api.artifacts = std::dynamic_pointer_cast<ArtifactService>(settings.artifacts);
  api.previews = std::move(settings.previews);
  api.isPaired = std::move(settings.isPaired);
  api.previewShared = std::move(settings.previewShared);
  api.resolveWait = settings.resolveWait;
  if (settings.work) {
    api.work = std::move(settings.work);
  }
  return api.routes();
}

} // namespace kestro
