#pragma once

// The one mapping from system errors to the workspace failure codes, shared by every file,
// upload and terminal operation. Pure; never fails; never sets a `current` stamp.

#include <cstdint>
#include <exception>
#include <optional>

#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

struct WorkspaceFailureMapping {
  WorkspaceFailureMapping() = delete;

  // This system's errors (errno values).
  static WorkspaceFailure failureOfErrno(int code);
  // The Windows error table, kept for the phone's Windows computers' codes.
  static WorkspaceFailure failureOfWin32(std::uint32_t code);
  // A COM result: one that carries a Windows error maps as that error.
  static WorkspaceFailure failureOfHResult(std::int32_t result);
  // Any error: a WorkspaceFailure unchanged; an error carrying an errno (System::Failure,
  // std::system_error and its file-system errors) by that errno; anything else `failed` with a
  // description. A terminal start's error is mapped by the terminal table, which alone meets it.
  static WorkspaceFailure failure(std::exception_ptr error);
  static WorkspaceFailure failure(const std::exception &error);
  // The errno inside an error, if any.
  static std::optional<int> posixCode(const std::exception &error);
};

} // namespace kestro
