/*
 * Turns the Codex program found into a launcher and settles the child's environment: none is
 * passed for a plain binary without a Codex home, otherwise an adjusted copy of the context's.
 */
#include "connectors/codex/CodexAppServerLauncher.hpp"

#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::codex {

std::optional<AgentSubprocessLauncher>
detectedAppServerLauncher(std::shared_ptr<Clock> clock,
                          const std::optional<std::filesystem::path> &codexHome,
                          const CodexPaths::Files &files, const AgentBinary::Context &context) {
  auto path = CodexPaths::detectCodexBinary(files, context);
  if (!path) {
    return std::nullopt;
  }
  std::optional<Environment> environment;
  auto target = System::finalPath(*path);
  // The link's target counts too: a path ending in `codex` that resolves to `codex.js` is a
  // script.
  if (path->ends_with(".js") || (target && target->ends_with(".js"))) {
    environment = AgentBinary::environment(*path, {}, context.environment);
  }
  if (codexHome) {
    // Starting from the Node environment, if one was made, keeps its PATH.
    Environment withHome = environment.value_or(context.environment);
    const std::string home = codexHome->string();
    const bool defaultHome = PlatformPath::same(home, PlatformPath::join(context.home, ".codex"));
    if (defaultHome && files.access.kind(home) == EntryKind::none) {
      // Erased because the inherited environment may already carry a CODEX_HOME.
      withHome.erase("CODEX_HOME");
    } else {
      withHome["CODEX_HOME"] = home;
    }
    environment = std::move(withHome);
  }
  return AgentSubprocessLauncher(*path, {"app-server"}, std::move(environment), std::nullopt,
                                 std::move(clock));
}

} // namespace kestro::codex
