#pragma once

// Helpers the three parts of CodexAppServer share; not for other users.

#include <exception>
#include <string>

#include "util/PlatformLogger.hpp"

namespace kestro::codex::detail {

// The client's log, category "codexappserver"; the values in its lines are written in the clear.
const PlatformLogger &appServerLog();

// The user-facing text of an error when it has one, otherwise its English description.
std::string describeError(std::exception_ptr error);

// True for the operation_aborted a cancelled wait ends with.
bool isCancellation(std::exception_ptr error);

} // namespace kestro::codex::detail
