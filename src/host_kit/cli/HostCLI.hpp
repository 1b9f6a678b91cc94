#pragma once

// The console program's first command word: `daemon` turns the process into the daemon for
// the rest of its life; every other word runs one command and ends the process with its exit
// code. Also the words of the agents' tool command line.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "platform/Environment.hpp"

namespace kestro {

class Commands;

namespace HostCLI {

// "share", "link", "preview", "stop", "list", "mcp".
const std::set<std::string, std::less<>> &toolSubcommands();

// The usage text, its lines joined by line feeds (no line feed at the end).
std::string usageText();

// The daemon word's usage when its words ask for help ("-h" or "--help" anywhere), else none.
std::optional<std::string> daemonUsage(const std::vector<std::string> &arguments);

// Runs one command word; `arguments` is the command line without the program (the word
// first). Returns the exit code; an unknown word (letter case counts) gives 2.
Awaitable<int> run(std::vector<std::string> arguments, Environment environment);
// The dispatch itself, on the given command words.
Awaitable<int> run(std::vector<std::string> arguments, Commands &commands);

// The daemon's options: "--background", and "--env <name>=<value>" setting a variable of the
// daemon's environment (split at the first "="; a later setting of a name wins). An "--env"
// without a following word holding "=" sets nothing, and that word is read as an ordinary
// word. Any other word is a usage error: the first such word is kept in `unknown`.
struct DaemonOptions {
  bool background = false;
  Environment environment;
  std::optional<std::string> unknown;
};
DaemonOptions parseDaemonArguments(const std::vector<std::string> &arguments,
                                   Environment environment);

// Runs the daemon with the words after `daemon`; returns its exit code when it ends, or 2 with
// the usage on standard error for a word it does not take.
int runDaemon(const std::vector<std::string> &arguments, Environment environment);

} // namespace HostCLI

namespace ConsoleSetup {
// Makes standard output unbuffered, so that lines reach a log or a pipe at once. Called once,
// before anything is printed.
void prepare();
} // namespace ConsoleSetup

namespace ConsoleEntry {

// The whole console program: the daemon for the word `daemon`, else one command. Returns the
// exit code.
int main(int argc, char **argv);

} // namespace ConsoleEntry
} // namespace kestro
