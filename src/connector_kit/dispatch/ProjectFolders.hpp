#pragma once

// The folders of new tasks: the parent folder the phone chose for a new project, the folder made
// for a new project, and the folder a failed start or follow-up worked in, which the failure's
// folder diagnosis looks at.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "connector_kit/dispatch/DispatchContext.hpp"
#include "protocol/records/Command.hpp"

namespace kestro::dispatch {

// The parent folder the phone chose, checked: this computer lets the phone choose, and it is a
// full path to a folder this user can write in.
std::filesystem::path projectParentDirectory(const DispatchContext &context,
                                             const std::string &parent);
// Makes the folder of a new project under the parent, or else under the projects root; its path.
Awaitable<std::string> createProjectDirectory(std::shared_ptr<DispatchContext> context,
                                              std::string name,
                                              std::optional<std::filesystem::path> parent);
// The folder a start or follow-up works in; none for a new project, a blank path, or a project
// that exists only in several task worktrees.
std::optional<std::string> probeDirectory(const DispatchContext &context, const Command &command);

} // namespace kestro::dispatch
