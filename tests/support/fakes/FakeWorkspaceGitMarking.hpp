#pragma once

// Git marks for route-table tests: answers the scripted result and records the folders asked.

#include <optional>
#include <string>
#include <vector>

#include "agent_core/workspace/files/WorkspaceGitMarking.hpp"

namespace kestro::testing {

class FakeWorkspaceGitMarking : public WorkspaceGitMarking {
public:
  std::optional<Result> result;
  std::vector<std::string> asked;

  Awaitable<std::optional<Result>> marks(std::string directory) override {
    asked.push_back(std::move(directory));
    co_return result;
  }
};

} // namespace kestro::testing
