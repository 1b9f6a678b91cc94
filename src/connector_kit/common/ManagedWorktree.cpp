/*
 * Tests whether a path lies in the worktree and converts the record to and from JSON, using the
 * same five required keys on both sides.
 */
#include "connector_kit/common/ManagedWorktree.hpp"

#include "platform/PlatformPath.hpp"

namespace kestro {

bool ManagedWorktree::contains(std::string_view other) const {
  // Equality is asked separately, so the answer for the folder itself does not depend on
  // relativePath.
  return PlatformPath::same(other, path) || PlatformPath::relativePath(other, path).has_value();
}

Json ManagedWorktree::toJSON() const {
  return JSONObjectWriter()
      .set("path", path)
      .set("repository", repository)
      .set("branch", branch)
      .set("baseBranch", baseBranch)
      .set("baseCommit", baseCommit)
      .take();
}

ManagedWorktree ManagedWorktree::fromJSON(const JSONReader &in) {
  // Values are matched to fields by position. All five are strings, so a changed order would still
  // compile and silently swap them.
  return ManagedWorktree{in.required<std::string>("path"), in.required<std::string>("repository"),
                         in.required<std::string>("branch"), in.required<std::string>("baseBranch"),
                         in.required<std::string>("baseCommit")};
}

} // namespace kestro
