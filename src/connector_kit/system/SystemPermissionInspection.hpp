#pragma once

// Looks for an operating-system permission dialog through an inspector the platform supplies,
// within a time limit, so that a slow or stuck inspector never holds up its caller.

#include <functional>
#include <memory>
#include <optional>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"

namespace kestro {

using SystemPermissionInspector = std::function<Awaitable<std::optional<SystemPermissionNotice>>()>;

// The inspector's answer when it comes within `timeout`; nothing when the time-out passes
// first, when the caller is cancelled while it waits, or when it was already cancelled on entry
// (the inspector is then not started). An inspector that fails counts as answering nothing.
// Never throws. A late inspector is asked to stop, and its answer is dropped.
Awaitable<std::optional<SystemPermissionNotice>>
inspectSystemPermission(SystemPermissionInspector inspector, Duration timeout,
                        std::shared_ptr<Clock> clock);

} // namespace kestro
