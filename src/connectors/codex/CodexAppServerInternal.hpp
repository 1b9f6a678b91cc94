#pragma once

// Helpers the three parts of CodexAppServer share; not for other users.

#include <exception>
#include <string>

#include "util/PlatformLogger.hpp"

namespace kestro::codex::detail {

// The client's log, category "codexappserver"; the values in its lines are written in the clear.
const PlatformLogger &appServerLog();

} // namespace kestro::codex::detail
