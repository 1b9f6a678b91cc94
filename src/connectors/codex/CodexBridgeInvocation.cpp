/*
 * Decides from a command line and the parent's bundle identifier whether a launch is the desktop
 * app starting the app-server. Two fixed tables tell the options that consume the next argument
 * from those that stand alone. The argument scan uses them to step over options until a word
 * remains that decides, and shouldBridge adds the check of the parent. The functions keep no
 * state, so they can be called in any order.
 */
#include "connectors/codex/CodexBridgeInvocation.hpp"

#include <algorithm>
#include <array>

namespace kestro::codex::CodexBridgeInvocation {
namespace {

// Words compare exactly, case included: "-C" and "-c" are different options.
constexpr std::array<std::string_view, 21> valueOptions = {"-c",
                                                           "--config",
                                                           "--enable",
                                                           "--disable",
                                                           "--remote",
                                                           "--remote-auth-token-env",
                                                           "-i",
                                                           "--image",
                                                           "-m",
                                                           "--model",
                                                           "--local-provider",
                                                           "-p",
                                                           "--profile",
                                                           "-s",
                                                           "--sandbox",
                                                           "-C",
                                                           "--cd",
                                                           "--add-dir",
                                                           "-a",
                                                           "--ask-for-approval",
                                                           "--env"};

// Listing an option in the wrong table shifts the scan by one word: it would skip the subcommand
// or take an option's value for it.
constexpr std::array<std::string_view, 10> flagOptions = {
    "--strict-config",
    "--oss",
    "--approve-for-me",
    "--dangerously-bypass-approvals-and-sandbox",
    "--dangerously-bypass-hook-trust",
    "--worktree",
    "--search",
    "--no-alt-screen",
    "--no-daemon",
    "--cloud"};

} // namespace

bool isValueOption(std::string_view word) {
  return std::find(valueOptions.begin(), valueOptions.end(), word) != valueOptions.end();
}

bool isFlagOption(std::string_view word) {
  return std::find(flagOptions.begin(), flagOptions.end(), word) != flagOptions.end();
}

// For "-m", "x", "app-server" the index goes from 0 to 2 and the result is true. For "exec",
// "app-server" the first word already decides, and the result is false.
bool isAppServer(const std::vector<std::string> &arguments) {
  std::size_t index = 0;
  while (index < arguments.size()) {
    const std::string_view argument = arguments[index];
    // Nothing after a bare "--" is considered.
    if (argument == "--") {
      return false;
    }
    if (isValueOption(argument)) {
      // Skips the option and its value. If the value is missing, the index passes the end, the
      // loop stops and the result is false.
      index += 2;
      continue;
    }
    // The form "--model=x" carries its value in the same word, so only one word is skipped. The
    // name before the first '=' must be a known value option.
    if (const auto equals = argument.find('='); argument.starts_with("--") &&
                                                equals != std::string_view::npos &&
                                                isValueOption(argument.substr(0, equals))) {
      index += 1;
      continue;
    }
    // "-c" may have its value attached, as in "-ckey=1", which is one word; a bare "-c" was
    // handled above.
    if ((argument.starts_with("-c") && argument.size() > 2) || isFlagOption(argument)) {
      index += 1;
      continue;
    }
    return argument == "app-server";
  }
  // Reached when the arguments are empty or consist only of options and their values.
  return false;
}

bool shouldBridge(const std::vector<std::string> &arguments,
                  const std::optional<std::string> &parentBundleIdentifier) {
  // An unknown parent counts as not being the desktop app, and the arguments are then not
  // examined.
  return parentBundleIdentifier && *parentBundleIdentifier == desktopBundleIdentifier &&
         isAppServer(arguments);
}

} // namespace kestro::codex::CodexBridgeInvocation
