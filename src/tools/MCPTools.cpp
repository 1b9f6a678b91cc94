/*
 * Defines the MCP tools and carries out their calls. rawName, title, description and inputSchema
 * supply what listing sends to the agent, and call reads the arguments through MCPArguments,
 * builds a request, awaits the ToolsService and words the result in English. Bad arguments are
 * thrown as MCPArgumentError before the service is touched, and MCPServer::perform turns them into
 * a tool result. The schemas only inform the client: nothing here validates against them, so call
 * repeats their rules and both have to change together.
 */
#include "tools/MCPTools.hpp"

#include <charconv>
#include <cmath>

#include "tools/ArtifactText.hpp"
#include "util/Text.hpp"

namespace kestro::tools {
namespace {

constexpr std::string_view titleDescription = "Short title shown on the phone.";

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// Builds the schema of a tool's arguments. "required" is left out when empty, as for share_preview
// and list_shares.
Json schema(Json properties, std::vector<std::string> required) {
  Json out{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) {
    out["required"] = required;
  }
  return out;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one leading plus is removed here. The second
  // test then refuses "+-5" and "++5", which would otherwise have lost their first sign unnoticed.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared as well: "5173" gives 5173, while "5173x", an empty text and a number too
  // large for 64 bits give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

// ---- arguments ----------------------------------------------------------------------------

const Json *MCPArguments::member(const std::string &key) const {
  if (!object_.is_object()) {
    return nullptr;
  }
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) {
    return nullptr;
  }
  return &*found;
}

// A blank string counts as absent, so an agent that fills unused options with "" isn't rejected by
// the either-or checks in call. The test uses a trimmed copy, but the text is returned as given: "
// app " keeps its blanks. A value of another type throws and isn't converted.
std::optional<std::string> MCPArguments::string(const std::string &key) const {
  const Json *value = member(key);
  if (!value) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    throw MCPArgumentError("`" + key + "` must be a string.");
  }
  const auto &text = value->get_ref<const std::string &>();
  if (text::trimmed(text).empty()) {
    return std::nullopt;
  }
  return text;
}

// Goes through string, so a missing, null or blank value gives the "is required" error with the
// hint, while a value of the wrong type gives the "must be a string" one.
std::string MCPArguments::requiredString(const std::string &key, std::string_view hint) const {
  auto value = string(key);
  if (!value) {
    throw MCPArgumentError("`" + key + "` is required: " + std::string(hint) + ".");
  }
  return *value;
}

// Accepts a port as an integer, a whole floating-point number or a decimal string, since agents
// don't always keep to the schema's integer type. Nothing is returned for an absent, null or blank
// value; anything else that isn't a port throws.
std::optional<std::int64_t> MCPArguments::port(const std::string &key) const {
  const Json *value = member(key);
  if (!value) {
    return std::nullopt;
  }
  // Built once ahead of the branches, so each way of failing reports the same text.
  const MCPArgumentError failure("`" + key + "` must be an integer between 1 and 65535.");
  std::optional<std::int64_t> port;
  if (value->is_number_integer() || value->is_number_unsigned()) {
    // Compared while still unsigned, before the conversion to a signed type that may not hold the
    // value. 70000 is stopped here; a negative number is stopped by the range check at the end.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > 65535) {
      throw failure;
    }
    port = value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double number = value->get<double>();
    // The magnitude limit keeps the cast below within range. 5173.0 passes and becomes 5173,
    // 5173.5 is refused for its fraction, and 1e6 passes here but fails the final range check.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 1e9) {
      throw failure;
    }
    port = static_cast<std::int64_t>(number);
  } else if (value->is_string()) {
    const std::string_view given =
        text::trimmedBlanksAndTabs(value->get_ref<const std::string &>());
    // A blank string means no port was given, just as string treats blank text.
    if (given.empty()) {
      return std::nullopt;
    }
    port = decimal(given);
    if (!port) {
      throw failure;
    }
  } else {
    throw failure;
  }
  // The common range check for the three accepted forms; 0, -1 and "65536" end here.
  if (*port < 1 || *port > 65535) {
    throw failure;
  }
  return port;
}

// ---- catalogue ----------------------------------------------------------------------------

std::string_view MCPCatalogue::rawName(MCPTool tool) {
  switch (tool) {
  case MCPTool::sharePreview:
    return "share_preview";
  case MCPTool::shareFile:
    return "share_file";
  case MCPTool::shareLink:
    return "share_link";
  case MCPTool::stopPreview:
    return "stop_preview";
  case MCPTool::listShares:
    return "list_shares";
  }
  return {};
}

// Searches the same names that rawName gives out, so there is no second table to keep in step. The
// comparison is exact: "Share_File" finds nothing, and the server answers with an unknown-tool
// error.
std::optional<MCPTool> MCPCatalogue::fromRawName(std::string_view name) {
  for (MCPTool tool : all) {
    if (rawName(tool) == name) {
      return tool;
    }
  }
  return std::nullopt;
}

std::string_view MCPCatalogue::title(MCPTool tool) {
  switch (tool) {
  case MCPTool::sharePreview:
    return "Share a web page preview";
  case MCPTool::shareFile:
    return "Share a file";
  case MCPTool::shareLink:
    return "Share a link";
  case MCPTool::stopPreview:
    return "Stop a preview";
  case MCPTool::listShares:
    return "List shared items";
  }
  return {};
}

// Written for the agent that decides which tool to call. Rules stated here, such as giving exactly
// one of port and directory, are enforced in call, so the two have to agree.
std::string MCPCatalogue::description(MCPTool tool) {
  switch (tool) {
  case MCPTool::sharePreview:
    return "Let the user open a web page from this computer on their phone. The user sent this "
           "task from their phone through Kestro: they are not at this computer and cannot open "
           "localhost URLs, so use this whenever you build or change something visual. It "
           "creates a temporary preview (about 2 hours) that the user opens from this task in "
           "the Kestro app.\n"
           "\n"
           "Give exactly one of:\n"
           "- `port`: a web server on this computer. To run a dev server, also pass its "
           "`command` (and `cwd`) instead of starting it yourself: background processes you "
           "start may be killed when your turn ends, while Kestro keeps a command it started "
           "running until the preview stops. The call returns once the port accepts connections "
           "(it waits up to about a minute).\n"
           "- `directory`: a folder of static files such as a build output; directory requests "
           "serve `index.html`.\n"
           "\n"
           "In the page, call APIs through relative URLs or the dev server's proxy: hard-coded "
           "`http://localhost:<other port>` URLs do not work on the phone. Sharing the same port "
           "or directory again replaces the earlier preview.";
  case MCPTool::shareFile:
    return "Send a file from this computer to the user's phone: a screenshot, an image, a "
           "video, a PDF, a document or any other file type (archives, data files, design "
           "files…) up to 10 MB. Videos are compressed automatically. Images and videos are "
           "shown in the task on the phone; other files open in the phone's viewer when it "
           "supports the type and can always be saved from there. The user cannot see this "
           "computer's screen, so when something visual matters, take a screenshot and share "
           "it.";
  case MCPTool::shareLink:
    return "Send a public http(s) link to the user's phone, such as a deployed site, a pull "
           "request or documentation. For pages served from this computer (localhost), use "
           "share_preview instead.";
  case MCPTool::stopPreview:
    return "Stop sharing a preview created with share_preview. This closes the link on the "
           "phone and stops the dev server command Kestro started for it. Previews also expire "
           "on their own after about 2 hours.";
  case MCPTool::listShares:
    return "List what this task has shared to the user's phone (previews, images, files and "
           "links), newest first, with their ids.";
  }
  return {};
}

Json MCPCatalogue::inputSchema(MCPTool tool) {
  // Built ahead of the switch because the three share tools all offer the same optional title.
  const Json title = property("string", titleDescription);
  switch (tool) {
  case MCPTool::sharePreview: {
    Json port{{"type", "integer"},
              {"minimum", 1},
              {"maximum", 65535},
              {"description",
               "Port of the web server on this computer. Required together with `command`."}};
    // No property is marked as required, because the schema doesn't express that either port or
    // directory is needed; call checks that rule.
    return schema(
        Json{{"port", port},
             {"directory",
              property("string", "Folder of static files to serve instead of a port. Absolute, "
                                 "or relative to this MCP server's working directory.")},
             {"command",
              property("string",
                       "Shell command that starts a dev server listening on `port`, for example "
                       "`npm run dev -- --port 5173`. Kestro runs it in a login shell with your "
                       "PATH, keeps it running while the preview is shared and stops it "
                       "afterwards. Do not also start the same server yourself.")},
             {"cwd",
              property("string", "Directory to run `command` in, usually the project root. "
                                 "Absolute, or relative to this MCP server's working directory, "
                                 "which is also the default.")},
             {"title", title}},
        {});
  }
  case MCPTool::shareFile:
    return schema(Json{{"path", property("string", "File to share. Absolute, or relative to "
                                                   "this MCP server's working directory.")},
                       {"title", title}},
                  {"path"});
  case MCPTool::shareLink:
    return schema(
        Json{{"url", property("string", "Public http:// or https:// URL.")}, {"title", title}},
        {"url"});
  case MCPTool::stopPreview:
    return schema(
        Json{{"id", property("string", "Preview id returned by share_preview or list_shares.")}},
        {"id"});
  case MCPTool::listShares:
    return schema(Json::object(), {});
  }
  return Json::object();
}

Json MCPCatalogue::listing(MCPTool tool) {
  return Json{{"name", rawName(tool)},
              {"title", title(tool)},
              {"description", description(tool)},
              {"inputSchema", inputSchema(tool)}};
}

// Only previews get the extra sentences, because their id is what stop_preview needs; for other
// kinds the summary is the whole answer.
std::string MCPCatalogue::sharedText(const Artifact &artifact, WallTime now) {
  std::string text = "Shared with the user's phone: " +
                     ArtifactText::summary(artifact, now, ArtifactText::Language::english) + ".";
  if (artifact.kind == ArtifactKind::preview) {
    text += " The user opens it from this task in the Kestro app. Preview id: " + artifact.id +
            " (pass it to stop_preview to stop sharing).";
  }
  return text;
}

// Takes the arguments, the service pointer and the local context by value, so the coroutine owns
// them while it waits for the service.
Awaitable<std::string> MCPCatalogue::call(MCPTool tool, MCPArguments arguments,
                                          std::shared_ptr<ToolsService> service, LocalContext local,
                                          WallTime now) {
  switch (tool) {
  case MCPTool::sharePreview: {
    // All five values are read before they are compared, so a wrongly typed one is reported before
    // any conflict between options.
    auto port = arguments.port("port");
    auto directory = arguments.string("directory");
    auto command = arguments.string("command");
    auto cwd = arguments.string("cwd");
    auto title = arguments.string("title");
    if (port && directory) {
      throw MCPArgumentError("Give either `port` or `directory`, not both.");
    }
    // Runs before the check for a missing target, so a command given alone, or together with a
    // directory, is told that it needs a port and doesn't get the general message.
    if (command && !port) {
      throw MCPArgumentError("`command` needs `port`: the port the dev server will listen on.");
    }
    // With the check above, cwd is only accepted when both command and port are given. A directory
    // with a cwd, for instance, is refused here.
    if (cwd && !command) {
      throw MCPArgumentError("`cwd` only applies together with `command`.");
    }
    // Catches a call with no target at all, including one whose port and directory were blank
    // strings or null.
    if (!port && !directory) {
      throw MCPArgumentError("Give `port` (a web server on this computer, optionally with the "
                             "`command` that starts it) or `directory` (a folder of static "
                             "files).");
    }
    SharePreviewRequest request = SharePreviewRequest::resolved(
        port, std::move(directory), std::move(command), std::move(cwd), std::move(title), local);
    const Artifact artifact = co_await service->sharePreview(std::move(request));
    co_return sharedText(artifact, now);
  }
  case MCPTool::shareFile: {
    ShareFileRequest request;
    // A relative path is resolved against the local context's directory, which for kestro mcp is
    // the current directory of the server process.
    request.path = local.absolutePath(arguments.requiredString("path", "the file to share"));
    request.title = arguments.string("title");
    const Artifact artifact = co_await service->shareFile(std::move(request));
    co_return sharedText(artifact, now);
  }
  case MCPTool::shareLink: {
    ShareLinkRequest request;
    request.url = arguments.requiredString("url", "the public http(s) URL to share");
    request.title = arguments.string("title");
    const Artifact artifact = co_await service->shareLink(std::move(request));
    co_return sharedText(artifact, now);
  }
  case MCPTool::stopPreview: {
    StopShareRequest request;
    request.id = arguments.requiredString("id", "the preview id from share_preview or list_shares");
    // Copied before the request is moved into the service call, because the reply names the id and
    // the moved-from string can't be relied on.
    const std::string id = request.id;
    co_await service->stopShare(std::move(request));
    co_return "Stopped sharing preview " + id + ".";
  }
  case MCPTool::listShares: {
    const std::vector<Artifact> artifacts = co_await service->listShares();
    if (artifacts.empty()) {
      co_return "Nothing has been shared from this task yet.";
    }
    // The loop keeps the order listShares returned and doesn't sort, so the words "newest first"
    // depend on the service.
    std::string text = "Shared from this task, newest first:";
    for (const auto &artifact : artifacts) {
      text += "\n- [" + std::string(toWire(artifact.kind)) + "] \"" + artifact.title + "\"";
      const auto parts = ArtifactText::details(artifact, now, ArtifactText::Language::english);
      // The parentheses appear only when there are details. Two details A and B on an artifact
      // titled T with id 7 give "T" (A, B), id 7 after the kind; with none the line goes straight
      // from the title to the id.
      if (!parts.empty()) {
        text += " (";
        for (std::size_t i = 0; i < parts.size(); ++i) {
          text += (i > 0 ? ", " : "") + parts[i];
        }
        text += ")";
      }
      text += ", id " + artifact.id;
    }
    co_return text;
  }
  }
  // Reached only for a value that matches no case; the listed tools all return or throw inside the
  // switch.
  co_return std::string();
}

} // namespace kestro::tools
