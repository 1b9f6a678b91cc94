#pragma once

// The agent's side of the task tools: the environment the daemon gives an agent inside a
// phone-sent task, the making of the agent's paths into absolute ones, and the client that
// posts the five operations to the daemon's loopback tools API. Every failure is a ToolsError
// with a user text and the exit code of the command line.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "protocol/records/Artifact.hpp"
#include "tools/ToolsWire.hpp"
#include "util/Error.hpp"

namespace kestro::tools {

using EnvironmentMap = std::map<std::string, std::string>;

class ToolsError : public Error {
public:
  enum class Kind {
    invalidToolsURL,
    server,
    unreachable,
    invalidResponse,
    missingEnvironment,
    timedOut,
    // A relative path while this process cannot tell where it stands (its folder was removed).
    noCurrentDirectory
  };

  static ToolsError invalidToolsURL(std::string url);
  static ToolsError server(int status, std::string message);
  static ToolsError unreachable(std::string description);
  static ToolsError invalidResponse(std::string detail);
  static ToolsError missingEnvironment();
  static ToolsError timedOut();
  static ToolsError noCurrentDirectory(std::string path);

  Kind kind() const { return kind_; }
  const std::string &message() const { return ownUserMessage(); }
  // 2: the tools cannot be used in this process (or not with a relative path); 1: the daemon
  // failed or was not reached.
  int exitCode() const;
  // The status of a `server` error, 0 otherwise.
  int status() const { return status_; }
  // The payload: the URL, the server's message, the transport's description or the detail.
  const std::string &detail() const { return detail_; }

private:
  ToolsError(Kind kind, std::string message, std::string detail = {}, int status = 0);
  Kind kind_;
  std::string detail_;
  int status_;
};

struct ToolsEnvironment {
  static constexpr std::string_view toolsURLVariable = "KESTRO_TOOLS_URL";
  static constexpr std::string_view taskTokenVariable = "KESTRO_TASK_TOKEN";
  static constexpr std::string_view cliPathVariable = "KESTRO_CLI";

  std::string toolsURL;
  std::string taskToken;
  std::optional<std::string> cliPath;

  bool operator==(const ToolsEnvironment &) const = default;

  // Throws ToolsError (missingEnvironment, invalidToolsURL).
  static ToolsEnvironment load(const EnvironmentMap &environment);
};

// Where the tools process stands, for making the agent's paths absolute.
struct LocalContext {
  // Empty when the process could not learn it (its folder was removed under it).
  std::string currentDirectory;
  std::string homeDirectory;
  std::optional<std::string> path;

  bool operator==(const LocalContext &) const = default;

  // "~" and "~/…" start at the home folder, "/" starts an absolute path, anything else joins
  // the current directory; "." and ".." resolve lexically, never above "/"; a trailing "/" goes.
  // A path that needs the current directory while it is unknown throws ToolsError
  // (noCurrentDirectory) rather than being taken from "/".
  std::string absolutePath(const std::string &given) const;
  // "/" followed by the pieces of the path with "." and ".." resolved.
  static std::string normalizePOSIX(std::string_view path);

  // The same rules for Windows paths, as pure text (drive letters and UNC shares).
  struct WindowsRoot {
    std::string root;
    std::size_t length = 0;
    bool operator==(const WindowsRoot &) const = default;
  };
  static std::optional<WindowsRoot> windowsRoot(std::string_view path);
  static std::string normalize(std::string_view path);
  std::string absoluteWindowsPath(const std::string &given) const;
};

// The five operations of the task tools.
class ToolsService {
public:
  virtual ~ToolsService() = default;
  virtual Awaitable<Artifact> shareFile(ShareFileRequest request) = 0;
  virtual Awaitable<Artifact> shareLink(ShareLinkRequest request) = 0;
  virtual Awaitable<Artifact> sharePreview(SharePreviewRequest request) = 0;
  virtual Awaitable<void> stopShare(StopShareRequest request) = 0;
  virtual Awaitable<std::vector<Artifact>> listShares() = 0;
};

// One HTTP exchange. Throws HTTPClientError (or anything else) when no answer came.
class ToolsTransport {
public:
  virtual ~ToolsTransport() = default;
  virtual Awaitable<HTTPResponse> send(HTTPRequest request) = 0;
};

class ToolsClient : public ToolsService {
public:
  static constexpr std::chrono::seconds timeout{120};
  // No single request outlives this, connection included.
  static constexpr std::chrono::seconds resourceTimeout{130};

  ToolsClient(ToolsEnvironment environment, std::shared_ptr<ToolsTransport> transport);

  // The HTTP client of the tools: nothing cached, stored or proxied; plain http to loopback.
  // Its deadlines run on `clock`.
  static std::shared_ptr<ToolsTransport> makeSession(std::shared_ptr<Clock> clock);

  Awaitable<Artifact> shareFile(ShareFileRequest request) override;
  Awaitable<Artifact> shareLink(ShareLinkRequest request) override;
  Awaitable<Artifact> sharePreview(SharePreviewRequest request) override;
  Awaitable<void> stopShare(StopShareRequest request) override;
  Awaitable<std::vector<Artifact>> listShares() override;

  // The request for a path and a body (throws ToolsError::invalidToolsURL).
  HTTPRequest request(std::string_view path, const Json &body) const;
  // The text of a failed reply's body.
  static std::string errorMessage(int status, std::string_view body);
  // At most the first 300 bytes as UTF-8, trimmed, "…" when cut.
  static std::string snippet(std::string_view body);

  const ToolsEnvironment &environment() const { return environment_; }

private:
  Awaitable<std::string> exchange(std::string_view path, Json body);

  ToolsEnvironment environment_;
  std::shared_ptr<ToolsTransport> transport_;
};

} // namespace kestro::tools
