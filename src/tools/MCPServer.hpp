#pragma once

// `kestro mcp`: the task tools as a Model Context Protocol server on standard streams. One
// JSON-RPC 2.0 message per input line; every request gets one answer line, and a tool's
// failure is a result flagged `isError`, so the agent sees its text.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "tools/MCPTools.hpp"
#include "tools/ToolsClient.hpp"

namespace kestro::tools {

class MCPServer : public std::enable_shared_from_this<MCPServer> {
public:
  static constexpr std::array<std::string_view, 3> supportedProtocolVersions = {
      "2024-11-05", "2025-03-26", "2025-06-18"};
  static constexpr std::string_view latestProtocolVersion = "2025-06-18";
  static constexpr std::string_view defaultUnavailableReason =
      "kestro 只能在 Kestro 从手机下发的任务里使用（缺少 KESTRO_TOOLS_URL / KESTRO_TASK_TOKEN）";

  struct Settings {
    std::string version;
    // None when the tools environment could not be loaded.
    std::shared_ptr<ToolsService> service;
    std::optional<std::string> unavailableReason;
    LocalContext local;
    std::optional<std::string> cliPath;
    // Required: the wall time of the shared texts.
    std::shared_ptr<Clock> clock;
    std::function<void(const std::string &)> log;
  };

  static std::shared_ptr<MCPServer> make(Settings settings);

  // Answers every line concurrently and returns once the lines have ended and every request
  // read has been answered. `write` gets whole lines, one at a time.
  Awaitable<void> run(AsyncQueue<std::string> lines, std::function<void(std::string)> write);
  // The answer line to one input line, or none.
  Awaitable<std::optional<std::string>> handle(std::string line);

  static std::string instructions(const std::optional<std::string> &cliPath);

private:
  explicit MCPServer(Settings settings);
  Awaitable<std::optional<Json>> handleMessage(Json message);
  Json initializeResult(const std::optional<Json> &params) const;
  Awaitable<Json> callTool(Json id, std::optional<Json> params);
  struct Outcome {
    std::string text;
    bool isError = false;
  };
  Awaitable<Outcome> perform(MCPTool tool, Json arguments);

  Settings settings_;
};

} // namespace kestro::tools
