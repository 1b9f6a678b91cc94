/*
 * Finds the Codex program, works out the environment its app-server needs, and starts it. The
 * static search produces a launcher value, and each launch copies that value's fields into fresh
 * subprocess options, so one launcher can start several processes.
 */
#include "connectors/codex/CodexSubprocessLauncher.hpp"

#include "connectors/codex/CodexSubprocess.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::codex {

std::optional<CodexSubprocessLauncher> CodexSubprocessLauncher::detected(
    std::shared_ptr<Clock> clock, const std::optional<std::filesystem::path> &codexHome,
    const CodexPaths::Files &files, const AgentBinary::Context &context) {
  auto path = CodexPaths::detectCodexBinary(files, context);
  if (!path) {
    return std::nullopt;
  }
  // Stays absent, which lets the child inherit, unless a script or a Codex home calls for changes.
  std::optional<Environment> environment;
  auto target = System::finalPath(*path);
  // Both names are tested, since a link called codex may end at codex.js.
  if (path->ends_with(".js") || (target && target->ends_with(".js"))) {
    environment = AgentBinary::environment(*path, {}, context.environment);
  }
  if (codexHome) {
    // Starting from the script's environment, when there is one, keeps its PATH changes.
    Environment withHome = environment.value_or(context.environment);
    const std::string home = codexHome->string();
    const bool defaultHome = PlatformPath::same(home, PlatformPath::join(context.home, ".codex"));
    if (defaultHome && files.access.kind(home) == EntryKind::none) {
      // Erasing also drops an inherited CODEX_HOME, which would otherwise point the child
      // elsewhere.
      withHome.erase("CODEX_HOME");
    } else {
      withHome["CODEX_HOME"] = home;
    }
    environment = std::move(withHome);
  }
  return CodexSubprocessLauncher(*path, {"app-server"}, std::move(environment), std::nullopt,
                                 std::move(clock));
}

std::shared_ptr<CodexProcessHandle>
CodexSubprocessLauncher::launch(const Executor &executor) const {
  CodexSubprocess::Options options;
  options.executablePath = executablePath;
  options.arguments = arguments;
  options.environment = environment;
  options.currentDirectory = currentDirectory;
  options.forwardStderr = forwardStderr;
  options.clock = clock;
  return CodexSubprocess::start(executor, std::move(options));
}

} // namespace kestro::codex
