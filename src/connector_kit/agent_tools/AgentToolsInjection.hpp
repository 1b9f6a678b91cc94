#pragma once

// What an agent process gets so that it can call the task tools (share files, links and
// previews with the user's phone): three environment variables, an MCP server entry named
// "kestro" that runs the host's command-line program with the word `mcp`, the arguments for
// Claude Code, a flat configuration map for Codex, and two instruction texts.
//
// The host builds one AgentToolsConfiguration and hands it to every connector. Per agent process:
//
//   auto injection = AgentToolsInjection::make(tools, *registry, reusedTaskId);
//   if (injection) {
//     // Claude Code: its environment, plus the arguments that point it at the MCP file.
//     environment.merge(injection->environment());
//     auto file = injection->writeMCPConfigFile();          // may throw
//     append(arguments, injection->claudeArguments(file));
//   }
//   ...                                                     // the task id becomes known
//   registry->bind(injection->token, taskId);
//
// The task token is a secret: it travels only in environments and in messages over an agent's
// standard streams, never on a command line (other local users can read it) nor in a file. So the
// MCP configuration written for Claude Code holds no token; the MCP server inherits it from the
// agent's environment.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/rpc/JSONValue.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystemAccess.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

class TaskContextRegistry;

struct AgentToolsConfiguration {
  // Full path of the host's command-line program that serves the task tools.
  std::string cliPath{};
  // Base URL of the daemon's local tool API.
  std::string toolsURL{};
  // Where the owner-only MCP configuration file for Claude Code goes; empty means the "run"
  // folder of the host's support directory.
  std::filesystem::path mcpConfigDirectory{};

  // Both texts are set and `cliPath` is an executable regular file.
  bool isUsable(const FileSystemAccess &files = FileSystemAccess::live()) const;

  bool operator==(const AgentToolsConfiguration &) const = default;
  std::size_t hashValue() const {
    return WireHasher().add(cliPath).add(toolsURL).add(mcpConfigDirectory.native()).value();
  }
};

struct AgentToolsInjection {
  static constexpr std::string_view mcpServerName = "kestro";
  static constexpr std::string_view toolsURLVariable = "KESTRO_TOOLS_URL";
  static constexpr std::string_view taskTokenVariable = "KESTRO_TASK_TOKEN";
  static constexpr std::string_view cliVariable = "KESTRO_CLI";
  static constexpr std::string_view mcpConfigFileName = "kestro-mcp.json";

  AgentToolsConfiguration configuration{};
  // The task token from the task context registry.
  std::string token{};

  // Nothing when there is no configuration or it is not usable: the agent runs without tools.
  // Otherwise the current token of the `reusing` task when the registry has one (a continued task
  // keeps its token), else a newly issued unbound token that the connector binds once the task
  // id is known. Call it on the registry's (the main) context.
  static std::optional<AgentToolsInjection>
  make(const std::optional<AgentToolsConfiguration> &configuration, TaskContextRegistry &registry,
       const std::optional<std::string> &reusing = std::nullopt,
       const FileSystemAccess &files = FileSystemAccess::live());

  // KESTRO_TOOLS_URL, KESTRO_TASK_TOKEN and KESTRO_CLI.
  Environment environment() const;

  // The instructions for agents that get the MCP server and for those that only get the CLI.
  std::string instructions() const;
  std::string cliOnlyInstructions() const;

  // The MCP client configuration as compact JSON with sorted keys:
  // {"mcpServers":{"kestro":{"args":["mcp"],"command":<cliPath>,"env":{"KESTRO_CLI":...,
  // "KESTRO_TOOLS_URL":...}}}}. It holds no token: the server inherits that from the agent's
  // environment. Empty when it cannot be serialised.
  std::string mcpConfigJSON() const;

  // Writes `mcpConfigJSON()` atomically to `mcpConfigFileName` in the configuration's folder
  // (created owner-only), with mode 0600, and returns the file's path. Throws
  // System::Failure or std::filesystem::filesystem_error when it cannot.
  std::filesystem::path writeMCPConfigFile() const;

  // The six arguments appended to the `claude` command line: "--append-system-prompt",
  // `instructions()`, "--mcp-config", the path of the written configuration file,
  // "--allowedTools", "mcp__kestro".
  std::vector<std::string> claudeArguments(const std::filesystem::path &mcpConfigFile) const;

  // Codex configuration overrides by dotted key, nine entries: the "kestro" MCP server's
  // command, arguments, the three variables and its tools approved without asking, and the same
  // variables set for the shell commands Codex runs. Sent with a thread request over the
  // app-server's standard input.
  JSONValue::Object codexConfig() const;

  bool operator==(const AgentToolsInjection &) const = default;
  std::size_t hashValue() const { return WireHasher().add(configuration).add(token).value(); }
};

namespace AgentToolsInstructions {

// The text that tells an agent about the task tools at `cliPath`: the MCP form (`mcp` true) or
// the CLI-only form. Lines end in a line feed; there is none at the end.
std::string text(std::string_view cliPath, bool mcp);

} // namespace AgentToolsInstructions

} // namespace kestro
