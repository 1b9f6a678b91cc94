/*
 * Turns a tools configuration and a task token into the forms in which agent processes take them:
 * environment variables, a JSON file with matching arguments, a flat key map and instruction text.
 * Control starts in `make`, which checks the configuration and settles the token; the other member
 * functions derive their output from those two stored values and change neither. `claudeArguments`
 * needs the path that `writeMCPConfigFile` returns, so the file is written first. The token flows
 * through `environment` into `codexConfig`, but stays out of the JSON and the arguments.
 */
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"

#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

// The two text checks come first, so the file system is asked only when both values are set. The
// answer holds for the moment of the call; the methods that later use `cliPath` do not check it
// again.
bool AgentToolsConfiguration::isUsable(const FileSystemAccess &files) const {
  return !toolsURL.empty() && !cliPath.empty() && PlatformPath::isExecutableFile(cliPath, files);
}

std::optional<AgentToolsInjection>
AgentToolsInjection::make(const std::optional<AgentToolsConfiguration> &configuration,
                          TaskContextRegistry &registry, const std::optional<std::string> &reusing,
                          const FileSystemAccess &files) {
  // Leaving here, before the registry is touched, means that an unusable configuration never
  // causes a token to be issued.
  if (!configuration || !configuration->isUsable(files)) {
    return std::nullopt;
  }
  std::optional<std::string> token;
  if (reusing) {
    token = registry.token(*reusing);
  }
  // An id for which the registry has no token ends up here just like a missing id. After this step
  // `token` holds a value, which the dereference below relies on.
  if (!token) {
    token = registry.issue();
  }
  return AgentToolsInjection{*configuration, std::move(*token)};
}

// `codexConfig` loops over this result, so a variable added here reaches Codex too.
// `mcpConfigJSON` keeps its own list and has to be changed separately.
Environment AgentToolsInjection::environment() const {
  return {{std::string(toolsURLVariable), configuration.toolsURL},
          {std::string(taskTokenVariable), token},
          {std::string(cliVariable), configuration.cliPath}};
}

std::string AgentToolsInjection::instructions() const {
  return AgentToolsInstructions::text(configuration.cliPath, true);
}

std::string AgentToolsInjection::cliOnlyInstructions() const {
  return AgentToolsInstructions::text(configuration.cliPath, false);
}

std::string AgentToolsInjection::mcpConfigJSON() const {
  // Filled by hand instead of from `environment()`, because that would bring the token into a file
  // on disk.
  Json env = Json::object();
  env[std::string(cliVariable)] = configuration.cliPath;
  env[std::string(toolsURLVariable)] = configuration.toolsURL;
  Json server = {{"args", Json::array({"mcp"})}, {"command", configuration.cliPath}, {"env", env}};
  Json servers = Json::object();
  servers[std::string(mcpServerName)] = std::move(server);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  // An exception from encoding ends here as empty text, so the caller gets no throw from this
  // step.
  try {
    return ProtocolJSON::encode(root);
  } catch (...) {
    return {};
  }
}

std::filesystem::path AgentToolsInjection::writeMCPConfigFile() const {
  std::filesystem::path folder = configuration.mcpConfigDirectory.empty()
                                     ? System::defaultSupportDirectory() / "run"
                                     : configuration.mcpConfigDirectory;
  // The folder has to exist before the file can be written into it. If either step throws, no path
  // is returned and there is nothing to pass to `claudeArguments`.
  System::makePrivateDirectory(folder);
  // The name is fixed, so agents that share a folder share one file. That works because the
  // content depends on the configuration alone and not on the task.
  std::filesystem::path file = folder / mcpConfigFileName;
  System::writePrivateFile(mcpConfigJSON(), file);
  return file;
}

std::vector<std::string>
AgentToolsInjection::claudeArguments(const std::filesystem::path &mcpConfigFile) const {
  // Each option is directly followed by its value, so the order matters. The last value is built
  // from `mcpServerName`, the same constant that keys the server in the JSON; if the two differed,
  // the permission would name another server.
  return {"--append-system-prompt", instructions(),   "--mcp-config",
          mcpConfigFile.string(),   "--allowedTools", "mcp__" + std::string(mcpServerName)};
}

JSONValue::Object AgentToolsInjection::codexConfig() const {
  // The dots stand for nesting: with the name "kestro" the prefix is "mcp_servers.kestro.", and
  // the command ends up under "mcp_servers.kestro.command".
  const std::string server = "mcp_servers." + std::string(mcpServerName) + ".";
  JSONValue::Object config;
  config[server + "command"] = configuration.cliPath;
  config[server + "args"] = JSONValue::array({"mcp"});
  // The server's tools only show the user's own phone what the agent shares, as Claude Code's
  // `--allowedTools` allows them too. Left to ask, codex would ask the app-server's client
  // through an MCP elicitation, which the connector declines: every call would fail.
  config[server + "default_tools_approval_mode"] = "approve";
  // Each variable gives two entries, one for the MCP server's process and one for shell commands.
  // KESTRO_CLI, for example, is set under "mcp_servers.kestro.env.KESTRO_CLI" and
  // "shell_environment_policy.set.KESTRO_CLI". Three variables give six entries, which with the
  // three above make nine.
  for (const auto &[name, value] : environment()) {
    config[server + "env." + name] = value;
    config["shell_environment_policy.set." + name] = value;
  }
  return config;
}

namespace AgentToolsInstructions {

std::string text(std::string_view cliPath, bool mcp) {
  // Stops in mid-sentence: both middle parts begin with a space and finish the sentence, as in
  // "share it with the" or "share it by running". A change to its ending must still fit both.
  static constexpr std::string_view opening =
      "This task was sent from the user's phone through Kestro. The user is not at this "
      "computer: they cannot see its screen or open localhost URLs. When you build or change "
      "something visual, share it";
  static constexpr std::string_view mcpMiddleStart =
      " with the `kestro` tools (MCP server `kestro`, or the CLI at `";
  // Begins with the backtick that closes the one at the end of the start part, so that the path
  // stands between them as code. The CLI pair follows the same pattern.
  static constexpr std::string_view mcpMiddleEnd =
      "`):\n"
      "- `share_preview` with a `port` for a running dev server, or a `directory` for static "
      "files (serves `index.html`). In this environment background processes may be killed when "
      "your turn ends, so to run a dev server pass its `command` (and `cwd`) and Kestro will keep "
      "it running.\n"
      "- `share_file` for screenshots, images, videos or other files; `share_link` for public "
      "URLs. Videos are compressed automatically.";
  static constexpr std::string_view cliMiddleStart = " by running the `kestro` CLI at `";
  // Gives the same advice as the MCP form but with subcommands and flags in place of tool names,
  // so a change to one usually concerns the other.
  static constexpr std::string_view cliMiddleEnd =
      "` from your shell (`--help` lists everything):\n"
      "- `preview --port <port>` for a running dev server, or `preview --dir <dir>` for static "
      "files (serves `index.html`). Background processes may be killed when your turn ends, so to "
      "run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) and Kestro will keep it "
      "running.\n"
      "- `share <file>` for screenshots, images, videos or other files; `link <url>` for public "
      "URLs. Videos are compressed automatically.";
  static constexpr std::string_view closing =
      "Prefer relative URLs or the dev server's proxy over hard-coded `http://localhost:\u2026` "
      "API URLs so the page works through the preview tunnel. Keep your final answer short; the "
      "user reads it on a phone.";

  std::string result(opening);
  result += mcp ? mcpMiddleStart : cliMiddleStart;
  result += cliPath;
  result += mcp ? mcpMiddleEnd : cliMiddleEnd;
  // The middle parts end without a line feed; this one puts the closing advice on its own line.
  result += '\n';
  result += closing;
  return result;
}

} // namespace AgentToolsInstructions

} // namespace kestro
