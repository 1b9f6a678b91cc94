/*
 * Requests are written out by passing their fields through a JSONObjectWriter, and each response
 * is read back from one required key of a JSONReader. Only the preview request takes preparation:
 * resolved builds it from parsed values and a LocalContext, and toJSON then writes it with the
 * environment as a nested object.
 */
#include "tools/ToolsWire.hpp"

#include "tools/ToolsClient.hpp"

namespace kestro::tools {

Json ShareFileRequest::toJSON() const {
  return JSONObjectWriter().set("path", path).set("title", title).take();
}

Json ShareLinkRequest::toJSON() const {
  return JSONObjectWriter().set("url", url).set("title", title).take();
}

Json PreviewCommandEnvironment::toJSON() const {
  return JSONObjectWriter().set("PATH", path).take();
}

Json SharePreviewRequest::toJSON() const {
  JSONObjectWriter out;
  out.set("port", port).set("directory", directory).set("command", command).set("cwd", cwd);
  // The key "env" is left out altogether when there is no environment, since the nested object
  // comes from the record's own toJSON.
  if (env) {
    out.set("env", env->toJSON());
  }
  out.set("title", title);
  return out.take();
}

SharePreviewRequest SharePreviewRequest::resolved(std::optional<std::int64_t> port,
                                                  std::optional<std::string> directory,
                                                  std::optional<std::string> command,
                                                  std::optional<std::string> cwd,
                                                  std::optional<std::string> title,
                                                  const LocalContext &local) {
  SharePreviewRequest request;
  request.port = port;
  request.title = std::move(title);
  if (directory) {
    request.directory = local.absolutePath(*directory);
  }
  request.command = std::move(command);
  // Tests the member, because the parameter has just been moved from. Without a command, a given
  // cwd is dropped and env stays empty.
  if (request.command) {
    request.cwd = local.absolutePath(cwd ? *cwd : ".");
    if (local.path) {
      request.env = PreviewCommandEnvironment{local.path};
    }
  }
  return request;
}

Json StopShareRequest::toJSON() const { return JSONObjectWriter().set("id", id).take(); }

ArtifactResponse ArtifactResponse::fromJSON(const JSONReader &in) {
  return {in.required<Artifact>("artifact")};
}

ArtifactListResponse ArtifactListResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::vector<Artifact>>("artifacts")};
}

ToolsErrorResponse ToolsErrorResponse::fromJSON(const JSONReader &in) {
  return {in.required<std::string>("error")};
}

} // namespace kestro::tools
