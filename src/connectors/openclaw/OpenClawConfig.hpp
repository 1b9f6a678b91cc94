#pragma once

// What the host needs to reach the OpenClaw gateway: its loopback port, its token or password,
// and OpenClaw's default agent workspace. Read (never written) from OpenClaw's own JSON5 file
// "openclaw.json" in its state folder and from the environment.
//
// The token and password are the user's secrets: the text form shows them as "<redacted>", and
// nothing here logs them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connector_kit/process/AgentPaths.hpp"
#include "platform/Environment.hpp"

namespace kestro::openclaw {

struct OpenClawConfig {
  static constexpr std::int64_t defaultPort = 18789;

  std::int64_t port = defaultPort;
  std::optional<std::string> token;
  std::optional<std::string> password;
  std::string workspaceDirectory;

  // "ws://127.0.0.1:<port>".
  std::string gatewayURL() const;
  // "127.0.0.1:<port>".
  std::string displayAddress() const;
  // The form for logs and diagnostics, with the secrets redacted.
  std::string description() const;

  // Reads "openclaw.json" in the state folder (an unreadable file counts as empty) and parses
  // it. Never fails.
  static OpenClawConfig load(const OpenClawPaths &paths, const Environment &environment,
                             const std::string &home);
  // The configuration from a file's text; a text that does not parse gives the environment's
  // and the default values. `home` replaces a leading "~" of the workspace.
  static OpenClawConfig parse(std::string_view text, const std::filesystem::path &stateDirectory,
                              const Environment &environment, const std::string &home);
  // "<state folder>/workspace".
  static std::string defaultWorkspace(const std::filesystem::path &stateDirectory);
  // JSON5 as OpenClaw's file uses it to JSON: comments dropped, single quotes turned into double
  // quotes, bare keys quoted and trailing commas removed. Walks user-perceived characters.
  static std::string normalizedJSON5(std::string_view text);

  bool operator==(const OpenClawConfig &) const = default;
};

} // namespace kestro::openclaw
