/*
 * Describes a task-tool command as plain data: CLIParser::parse turns the words into one
 * CLICommand, whose variant says which sub-command was asked for and carries just that one's
 * options. The runner branches on the alternative held and fails with CLIUsageError when the words
 * don't form a command. The defaulted comparisons make two commands equal when they hold the same
 * alternative with equal fields.
 */
#pragma once

// The words of a task-tool invocation (`kestro share|link|preview|stop|list|mcp …`, the
// sub-command first) as one command. Pure: paths are resolved by the runner.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/Error.hpp"

namespace kestro::tools {

class CLIUsageError : public Error {
public:
  // The bare message is passed a second time as Error's second argument, without the English
  // prefix, because the runner puts its own prefix before message().
  explicit CLIUsageError(std::string message)
      : Error("task tool command line rejected: " + message, message) {}
  const std::string &message() const { return ownUserMessage(); }
};

// Holds either a port or a directory, never both; a default-built target holds a Port with number
// 0, which lies outside 1–65535.
struct PreviewTarget {
  struct Port {
    std::int64_t port = 0;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    bool operator==(const Port &) const = default;
  };
  struct Directory {
    std::string path;
    bool operator==(const Directory &) const = default;
  };
  std::variant<Port, Directory> value;
  bool operator==(const PreviewTarget &) const = default;
};

// An alternative added here needs a branch in CLIRunner::run or in the runner's execute. Without
// one, execute matches nothing, prints nothing, and run still returns 0.
struct CLICommand {
  struct Share {
    std::string path;
    std::optional<std::string> title;
    bool json = false;
    bool operator==(const Share &) const = default;
  };
  struct Link {
    std::string url;
    std::optional<std::string> title;
    bool json = false;
    bool operator==(const Link &) const = default;
  };
  struct Preview {
    PreviewTarget target;
    std::optional<std::string> title;
    bool json = false;
    bool operator==(const Preview &) const = default;
  };
  struct Stop {
    std::string id;
    bool json = false;
    bool operator==(const Stop &) const = default;
  };
  struct List {
    bool json = false;
    bool operator==(const List &) const = default;
  };
  struct MCP {
    bool operator==(const MCP &) const = default;
  };
  struct Help {
    bool operator==(const Help &) const = default;
  };
  struct Version {
    bool operator==(const Version &) const = default;
  };
  std::variant<Share, Link, Preview, Stop, List, MCP, Help, Version> value;
  bool operator==(const CLICommand &) const = default;
};

namespace CLIParser {
// Throws CLIUsageError.
CLICommand parse(const std::vector<std::string> &arguments);
// A port 1–65535 in decimal, blanks around it allowed. Throws CLIUsageError.
std::int64_t parsePort(const std::string &text);
} // namespace CLIParser

} // namespace kestro::tools
