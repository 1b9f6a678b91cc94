#pragma once

// Recognises the Codex desktop app starting its command-line program as `codex app-server`: the
// launch a desktop bridge would stand in for. Pure; nothing here is wired to a program entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::codex::CodexBridgeInvocation {

inline constexpr std::string_view desktopBundleIdentifier = "com.openai.codex";

// Top-level options of `codex` that take the next argument as their value.
bool isValueOption(std::string_view word);
// Top-level options of `codex` that stand alone.
bool isFlagOption(std::string_view word);

// Whether the arguments (without the program path) select the `app-server` subcommand: the first
// argument that is neither an option nor an option's value decides.
bool isAppServer(const std::vector<std::string> &arguments);

// True exactly when the parent is the desktop app and the arguments select `app-server`.
bool shouldBridge(const std::vector<std::string> &arguments,
                  const std::optional<std::string> &parentBundleIdentifier);

} // namespace kestro::codex::CodexBridgeInvocation
