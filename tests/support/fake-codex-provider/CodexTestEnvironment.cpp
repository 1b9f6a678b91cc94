#include "support/fake-codex-provider/CodexTestEnvironment.hpp"

#include "platform/SystemSupport.hpp"
#include "support/TestAgents.hpp"

namespace kestro::testing {

AgentBinary::Context isolatedCodexContext(const std::filesystem::path &home) {
  Environment environment = System::currentEnvironment();
  std::erase_if(environment, [](const auto &entry) {
    return entry.first == "RUST_BACKTRACE" || entry.first.starts_with("OPENAI_") ||
           entry.first.starts_with("CODEX_") || entry.first.starts_with("NPM_CONFIG_") ||
           entry.first.starts_with("npm_config_") || entry.first == "NVM_BIN";
  });
  environment["HOME"] = home.string();
  environment["XDG_DATA_HOME"] = (home / ".local" / "share").string();
  const std::string bin = std::filesystem::path(testAgentProgram("codex")).parent_path().string();
  environment["PATH"] = bin + ":/usr/bin:/bin";
  return {home.string(), environment};
}

} // namespace kestro::testing
