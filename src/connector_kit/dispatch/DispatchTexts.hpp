#pragma once

// Small texts and checks that the dispatcher's command handlers share.

#include <string>

#include "protocol/records/Command.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::dispatch_detail {

inline std::string missingPayload(Command::Kind kind) {
  return "缺少 " + std::string(toWire(kind)) + " 载荷";
}

// A task that is working or waiting on the user.
inline bool isBusy(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
}

} // namespace kestro::dispatch_detail
