#include "tools/ToolsClient.hpp"

#include <boost/url/parse.hpp>

#include "async/Async.hpp"
#include "util/Text.hpp"

namespace kestro::tools {
namespace {

constexpr std::string_view missingEnvironmentText =
    "kestro 只能在 Kestro 从手机下发的任务里使用（缺少 KESTRO_TOOLS_URL / KESTRO_TASK_TOKEN）";

std::optional<std::string> trimmedVariable(const EnvironmentMap &environment,
                                           std::string_view name) {
  auto found = environment.find(std::string(name));
  if (found == environment.end()) {
    return std::nullopt;
  }
  std::string value = text::trimmed(found->second);
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

// An absolute http(s) URL with a host.
bool isToolsURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return false;
  }
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return false;
  }
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::vector<std::string> pieces(std::string_view path, std::string_view separators) {
  std::vector<std::string> out;
  std::string current;
  for (char c : path) {
    if (separators.find(c) != std::string_view::npos) {
      if (!current.empty()) {
        out.push_back(std::move(current));
        current.clear();
      }
    } else {
      current += c;
    }
  }
  if (!current.empty()) {
    out.push_back(std::move(current));
  }
  return out;
}

std::vector<std::string> resolvedPieces(const std::vector<std::string> &parts) {
  std::vector<std::string> kept;
  for (const auto &part : parts) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  return kept;
}

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

// ---- errors -------------------------------------------------------------------------------

namespace {

std::string toolsErrorDescription(ToolsError::Kind kind, int status, const std::string &detail) {
  using Kind = ToolsError::Kind;
  switch (kind) {
  case Kind::invalidToolsURL:
    return "the task tools URL is not a usable http address: " + detail;
  case Kind::server:
    return "the task tools server refused (" + std::to_string(status) + "): " + detail;
  case Kind::unreachable:
    return "the task tools server is unreachable: " + detail;
  case Kind::invalidResponse:
    return "the task tools server answered something unreadable: " + detail;
  case Kind::missingEnvironment:
    return "the task tools environment is missing";
  case Kind::timedOut:
    return "the task tools server did not answer in time";
  case Kind::noCurrentDirectory:
    return "the current directory is unknown, so a relative path cannot be resolved: " + detail;
  }
  return "the task tools failed";
}

} // namespace

ToolsError::ToolsError(Kind kind, std::string message, std::string detail, int status)
    : Error(toolsErrorDescription(kind, status, detail), message), kind_(kind),
      detail_(std::move(detail)), status_(status) {}

ToolsError ToolsError::invalidToolsURL(std::string url) {
  return {Kind::invalidToolsURL, "KESTRO_TOOLS_URL 不是有效的 http 地址：" + url, url};
}
ToolsError ToolsError::server(int status, std::string message) {
  return {Kind::server, message, message, status};
}
ToolsError ToolsError::unreachable(std::string description) {
  return {Kind::unreachable,
          "连不上 Kestro（" + description +
              "）。Kestro 可能已退出或重启过；重启后这个任务里的 kestro 不再可用。",
          description};
}
ToolsError ToolsError::invalidResponse(std::string detail) {
  return {Kind::invalidResponse, "Kestro 返回了无法识别的响应：" + detail, detail};
}
ToolsError ToolsError::missingEnvironment() {
  return {Kind::missingEnvironment, std::string(missingEnvironmentText)};
}
ToolsError ToolsError::timedOut() {
  return {Kind::timedOut,
          "等待 Kestro 响应超时（" + std::to_string(ToolsClient::timeout.count()) + " 秒）。"};
}

ToolsError ToolsError::noCurrentDirectory(std::string path) {
  return {Kind::noCurrentDirectory,
          "读不到当前目录（它可能已被删除），相对路径 " + path + " 无从解析；请给出绝对路径。",
          path};
}

int ToolsError::exitCode() const {
  return kind_ == Kind::invalidToolsURL || kind_ == Kind::missingEnvironment ||
                 kind_ == Kind::noCurrentDirectory
             ? 2
             : 1;
}

// ---- environment --------------------------------------------------------------------------

ToolsEnvironment ToolsEnvironment::load(const EnvironmentMap &environment) {
  auto url = trimmedVariable(environment, toolsURLVariable);
  if (!url) {
    throw ToolsError::missingEnvironment();
  }
  auto token = trimmedVariable(environment, taskTokenVariable);
  if (!token) {
    throw ToolsError::missingEnvironment();
  }
  if (!isToolsURL(*url)) {
    throw ToolsError::invalidToolsURL(*url);
  }
  return {*url, *token, trimmedVariable(environment, cliPathVariable)};
}

// ---- local paths --------------------------------------------------------------------------

std::string LocalContext::normalizePOSIX(std::string_view path) {
  std::string out;
  for (const auto &piece : resolvedPieces(pieces(path, "/"))) {
    out += '/';
    out += piece;
  }
  return out.empty() ? "/" : out;
}

std::string LocalContext::absolutePath(const std::string &given) const {
  std::string expanded = given;
  if (given == "~") {
    expanded = homeDirectory;
  } else if (given.starts_with("~/")) {
    expanded = homeDirectory + "/" + given.substr(2);
  }
  if (expanded.starts_with("/")) {
    return normalizePOSIX(expanded);
  }
  // Joined to an empty folder the path would name something under "/" instead.
  if (currentDirectory.empty()) {
    throw ToolsError::noCurrentDirectory(given);
  }
  return normalizePOSIX(currentDirectory + "/" + expanded);
}

std::optional<LocalContext::WindowsRoot> LocalContext::windowsRoot(std::string_view path) {
  if (path.size() >= 3 && isASCIILetter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return WindowsRoot{std::string(1, text::asciiUpper(path[0])) + ":", 2};
  }
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    auto parts = pieces(path, "\\/");
    if (parts.size() < 2) {
      return std::nullopt;
    }
    // Through the last character of the share name.
    const std::size_t server = path.find(parts[0]);
    const std::size_t share = path.find(parts[1], server + parts[0].size());
    return WindowsRoot{"\\\\" + parts[0] + "\\" + parts[1], share + parts[1].size()};
  }
  return std::nullopt;
}

std::string LocalContext::normalize(std::string_view path) {
  auto root = windowsRoot(path);
  if (!root) {
    return std::string(path);
  }
  std::string out = root->root + "\\";
  const auto kept = resolvedPieces(pieces(path.substr(root->length), "\\/"));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out += '\\';
    }
    out += kept[i];
  }
  return out;
}

std::string LocalContext::absoluteWindowsPath(const std::string &given) const {
  std::string expanded = given;
  if (given == "~") {
    expanded = homeDirectory;
  } else if (given.size() >= 2 && given[0] == '~' && (given[1] == '/' || given[1] == '\\')) {
    expanded = homeDirectory + "\\" + given.substr(2);
  }
  if (windowsRoot(expanded)) {
    return normalize(expanded);
  }
  return normalize(currentDirectory + "\\" + expanded);
}

// ---- client -------------------------------------------------------------------------------

namespace {

class SessionTransport : public ToolsTransport {
public:
  explicit SessionTransport(std::shared_ptr<Clock> clock)
      : session_(std::make_shared<BeastHTTPClient>(std::move(clock))) {}

  Awaitable<HTTPResponse> send(HTTPRequest request) override {
    auto session = session_;
    HTTPResponse response = co_await session->send(std::move(request));
    co_return response;
  }

private:
  std::shared_ptr<BeastHTTPClient> session_;
};

template <typename T> T decodeReply(const std::string &body) {
  try {
    return ProtocolJSON::decode<T>(body);
  } catch (const DecodingError &) {
    throw ToolsError::invalidResponse(ToolsClient::snippet(body));
  }
}

} // namespace

ToolsClient::ToolsClient(ToolsEnvironment environment, std::shared_ptr<ToolsTransport> transport)
    : environment_(std::move(environment)), transport_(std::move(transport)) {}

std::shared_ptr<ToolsTransport> ToolsClient::makeSession(std::shared_ptr<Clock> clock) {
  return std::make_shared<SessionTransport>(Clock::required(std::move(clock), "ToolsClient"));
}

HTTPRequest ToolsClient::request(std::string_view path, const Json &body) const {
  std::string base = environment_.toolsURL;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  std::string url = base + std::string(path);
  if (!boost::urls::parse_uri(url)) {
    throw ToolsError::invalidToolsURL(environment_.toolsURL);
  }
  HTTPRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + environment_.taskToken},
                     {"Content-Type", "application/json"}};
  request.body = ProtocolJSON::encode(body);
  // The session has one deadline for the whole exchange; the per-request limit is the shorter.
  request.timeout = timeout;
  return request;
}

std::string ToolsClient::snippet(std::string_view body) {
  const bool cut = body.size() > 300;
  std::string head = text::trimmed(text::repairedUTF8(body.substr(0, 300)));
  if (cut) {
    head += "…";
  }
  return head;
}

std::string ToolsClient::errorMessage(int status, std::string_view body) {
  try {
    auto reply = ProtocolJSON::decode<ToolsErrorResponse>(body);
    std::string message = text::trimmed(reply.error);
    if (!message.empty()) {
      return message;
    }
  } catch (const DecodingError &) {
  }
  const std::string excerpt = snippet(body);
  if (excerpt.empty()) {
    return "Kestro 返回 HTTP " + std::to_string(status);
  }
  return "Kestro 返回 HTTP " + std::to_string(status) + "：" + excerpt;
}

Awaitable<std::string> ToolsClient::exchange(std::string_view path, Json body) {
  HTTPRequest made = request(path, body);
  auto transport = transport_;
  HTTPResponse response;
  try {
    response = co_await transport->send(std::move(made));
  } catch (const HTTPClientError &failure) {
    if (failure.kind() == HTTPClientError::Kind::timedOut) {
      throw ToolsError::timedOut();
    }
    throw ToolsError::unreachable(failure.what());
  } catch (const boost::system::system_error &failure) {
    rethrowIfCancelled(failure);
    throw ToolsError::unreachable(failure.what());
  }
  if (response.status < 200 || response.status > 299) {
    throw ToolsError::server(response.status, errorMessage(response.status, response.body));
  }
  co_return response.body;
}

Awaitable<Artifact> ToolsClient::shareFile(ShareFileRequest request) {
  const std::string body = co_await exchange(ToolsAPIPath::shareFile, request.toJSON());
  co_return decodeReply<ArtifactResponse>(body).artifact;
}

Awaitable<Artifact> ToolsClient::shareLink(ShareLinkRequest request) {
  const std::string body = co_await exchange(ToolsAPIPath::shareLink, request.toJSON());
  co_return decodeReply<ArtifactResponse>(body).artifact;
}

Awaitable<Artifact> ToolsClient::sharePreview(SharePreviewRequest request) {
  const std::string body = co_await exchange(ToolsAPIPath::sharePreview, request.toJSON());
  co_return decodeReply<ArtifactResponse>(body).artifact;
}

Awaitable<void> ToolsClient::stopShare(StopShareRequest request) {
  const std::string body = co_await exchange(ToolsAPIPath::stop, request.toJSON());
  decodeReply<Json>(body);
}

Awaitable<std::vector<Artifact>> ToolsClient::listShares() {
  Json request = ListSharesRequest{}.toJSON();
  const std::string body = co_await exchange(ToolsAPIPath::list, std::move(request));
  co_return decodeReply<ArtifactListResponse>(body).artifacts;
}

} // namespace kestro::tools
