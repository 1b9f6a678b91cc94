#pragma once

// The real agent programs the tests drive, installed by scripts/setup from the pinned manifest
// tests/agents/package.json into a cache folder outside the work tree.

#include <string>

namespace kestro::testing {

// The folder that holds node_modules of the pinned agents.
std::string testAgentsDirectory();

// The path of an installed agent program (node_modules/.bin/<name>). Throws with a message that
// says to run scripts/setup when it is missing: a test of a real program never skips.
std::string testAgentProgram(const std::string &name);

} // namespace kestro::testing
