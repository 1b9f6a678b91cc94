#pragma once

// The records of the task tools API as the tools client writes and reads them: one POST per
// operation to the daemon's loopback tools server, a JSON object in, a JSON object out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/Artifact.hpp"

namespace kestro::tools {

namespace ToolsAPIPath {
inline constexpr std::string_view shareFile = "/v1/share/file";
inline constexpr std::string_view shareLink = "/v1/share/link";
inline constexpr std::string_view sharePreview = "/v1/share/preview";
inline constexpr std::string_view stop = "/v1/share/stop";
inline constexpr std::string_view list = "/v1/share/list";
} // namespace ToolsAPIPath

struct ShareFileRequest {
  std::string path;
  std::optional<std::string> title;
  bool operator==(const ShareFileRequest &) const = default;
  Json toJSON() const;
};

struct ShareLinkRequest {
  std::string url;
  std::optional<std::string> title;
  bool operator==(const ShareLinkRequest &) const = default;
  Json toJSON() const;
};

// The environment of a hosted dev-server command; `path` travels as "PATH".
struct PreviewCommandEnvironment {
  std::optional<std::string> path;
  bool operator==(const PreviewCommandEnvironment &) const = default;
  Json toJSON() const;
};

struct LocalContext;

struct SharePreviewRequest {
  std::optional<std::int64_t> port;
  std::optional<std::string> directory;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<PreviewCommandEnvironment> env;
  std::optional<std::string> title;
  bool operator==(const SharePreviewRequest &) const = default;
  Json toJSON() const;

  // The request for parsed values: the directory made absolute; only with a command, the cwd
  // made absolute (the current directory by default) and the process's PATH.
  static SharePreviewRequest resolved(std::optional<std::int64_t> port,
                                      std::optional<std::string> directory,
                                      std::optional<std::string> command,
                                      std::optional<std::string> cwd,
                                      std::optional<std::string> title, const LocalContext &local);
};

struct StopShareRequest {
  std::string id;
  bool operator==(const StopShareRequest &) const = default;
  Json toJSON() const;
};

struct ListSharesRequest {
  bool operator==(const ListSharesRequest &) const = default;
  Json toJSON() const { return Json::object(); }
};

struct ArtifactResponse {
  Artifact artifact;
  static ArtifactResponse fromJSON(const JSONReader &in);
};

struct ArtifactListResponse {
  std::vector<Artifact> artifacts;
  static ArtifactListResponse fromJSON(const JSONReader &in);
};

// Any JSON value is accepted.
struct EmptyResponse {};

struct ToolsErrorResponse {
  std::string error;
  static ToolsErrorResponse fromJSON(const JSONReader &in);
};

} // namespace kestro::tools
