#pragma once

// The git state of a listed folder's entries, as the route table reaches it. Called on the main
// context; never fails: nothing means the listing goes without marks.

#include <map>
#include <optional>
#include <string>

#include "async/Async.hpp"

namespace kestro {

class WorkspaceGitMarking {
public:
  struct Result {
    // The repository's top-level folder as git prints it.
    std::string repoRoot;
    // Immediate child name of the listed folder → its one-character mark.
    std::map<std::string, std::string> marks;

    bool operator==(const Result &) const = default;
  };

  virtual ~WorkspaceGitMarking() = default;

  virtual Awaitable<std::optional<Result>> marks(std::string directory) = 0;
};

} // namespace kestro
