#pragma once

#include "async/TaskHandle.hpp"
#include "connector_kit/store/UUID.hpp"

namespace kestro {

// A background job of the task store, checked by its id when it reports back or fires, so that
// a cancelled or superseded job changes nothing.
struct BackgroundJob {
  UUID id;
  TaskHandle task;
};

} // namespace kestro
