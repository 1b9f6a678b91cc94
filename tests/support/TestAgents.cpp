/*
 * Finds installed agent programs under a folder fixed at compile time, and throws when one is
 * absent.
 */
#include "support/TestAgents.hpp"

#include <filesystem>
#include <stdexcept>

namespace kestro::testing {

std::string testAgentsDirectory() { return KESTRO_TEST_AGENTS_DIR; }

std::string testAgentProgram(const std::string &name) {
  std::filesystem::path program =
      std::filesystem::path(testAgentsDirectory()) / "node_modules" / ".bin" / name;
  // With an error code, a failed lookup counts as absent and gives the message below, not a
  // filesystem_error.
  std::error_code error;
  if (!std::filesystem::exists(program, error)) {
    throw std::runtime_error("the pinned agent program " + name + " is not installed at " +
                             program.string() + "; run scripts/setup");
  }
  return program.string();
}

} // namespace kestro::testing
