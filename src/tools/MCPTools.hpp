#pragma once

// The five tools the MCP server offers an agent: names, descriptions and input schemas, the
// checking of the arguments, the call onto the tools service and the English answer texts.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "tools/ToolsClient.hpp"

namespace kestro::tools {

// A missing or badly typed argument; its message goes back to the agent.
class MCPArgumentError : public Error {
public:
  explicit MCPArgumentError(std::string message)
      : Error("MCP tool arguments rejected: " + message, message) {}
  const std::string &message() const { return ownUserMessage(); }
};

// The `arguments` object of a call.
class MCPArguments {
public:
  explicit MCPArguments(Json object) : object_(std::move(object)) {}
  // Absent when missing, null or blank; the text unchanged otherwise; other kinds fail.
  std::optional<std::string> string(const std::string &key) const;
  std::string requiredString(const std::string &key, std::string_view hint) const;
  // An integer 1–65535 given as a number or a decimal text; absent when missing, null or blank.
  std::optional<std::int64_t> port(const std::string &key) const;

private:
  const Json *member(const std::string &key) const;
  Json object_;
};

enum class MCPTool { sharePreview, shareFile, shareLink, stopPreview, listShares };

namespace MCPCatalogue {

inline constexpr std::array<MCPTool, 5> all = {MCPTool::sharePreview, MCPTool::shareFile,
                                               MCPTool::shareLink, MCPTool::stopPreview,
                                               MCPTool::listShares};

std::string_view rawName(MCPTool tool);
std::optional<MCPTool> fromRawName(std::string_view name);
std::string_view title(MCPTool tool);
std::string description(MCPTool tool);
Json inputSchema(MCPTool tool);
// The entry of `tools/list`: name, title, description and input schema.
Json listing(MCPTool tool);

// Checks the arguments, calls the service and returns the answer text. Throws
// MCPArgumentError, or whatever the service throws.
Awaitable<std::string> call(MCPTool tool, MCPArguments arguments,
                            std::shared_ptr<ToolsService> service, LocalContext local,
                            WallTime now);

// The answer for a new artifact.
std::string sharedText(const Artifact &artifact, WallTime now);

} // namespace MCPCatalogue
} // namespace kestro::tools
