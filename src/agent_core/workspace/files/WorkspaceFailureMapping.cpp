/*
 * Reduces errno values, Windows error codes, COM results and caught exceptions to a
 * WorkspaceFailure. An exception pointer is rethrown to get at its std::exception; a
 * WorkspaceFailure inside passes through as it is, and other exceptions are searched for an errno,
 * which then goes through the errno table. Numbers the tables do not list become `failed` with the
 * number in the detail, so the cause stays readable.
 */
#include "agent_core/workspace/files/WorkspaceFailureMapping.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {
using Code = WorkspaceFailure::Code;
} // namespace

WorkspaceFailure WorkspaceFailureMapping::failureOfErrno(int code) {
  switch (code) {
  case ENOENT:
  case ENXIO:
  case ENODEV:
  case ESTALE:
    return WorkspaceFailure(Code::notFound);
  case EACCES:
  case EPERM:
  case EROFS:
    return WorkspaceFailure(Code::denied);
  case EBUSY:
  case ETXTBSY:
    return WorkspaceFailure(Code::denied, "in use");
  case EXDEV:
    return WorkspaceFailure(Code::invalid, "cross-device");
  case ENOSPC:
  case EDQUOT:
    return WorkspaceFailure(Code::failed, "no space");
  case EEXIST:
  case ENOTEMPTY:
    return WorkspaceFailure(Code::exists);
  case EINVAL:
  case ENAMETOOLONG:
  case ELOOP:
  case EISDIR:
    return WorkspaceFailure(Code::invalid);
  case ENOTDIR:
    return WorkspaceFailure(Code::notDirectory);
  default:
    return WorkspaceFailure(Code::failed, "errno " + std::to_string(code));
  }
}

WorkspaceFailure WorkspaceFailureMapping::failureOfWin32(std::uint32_t code) {
  switch (code) {
  case 2:
  case 3:
  case 15:
  case 21:
  case 53:
  case 67:
    return WorkspaceFailure(Code::notFound);
  case 5:
  case 19:
  case 65:
    return WorkspaceFailure(Code::denied);
  case 32:
  case 33:
  case 303:
  case 1175:
  case 1176:
  case 1177:
  case 1224:
    return WorkspaceFailure(Code::denied, "in use");
  case 17:
    return WorkspaceFailure(Code::invalid, "cross-device");
  case 39:
  case 112:
    return WorkspaceFailure(Code::failed, "no space");
  case 80:
  case 145:
  case 183:
    return WorkspaceFailure(Code::exists);
  case 87:
  case 123:
  case 161:
  case 206:
    return WorkspaceFailure(Code::invalid);
  case 267:
    return WorkspaceFailure(Code::notDirectory);
  default:
    return WorkspaceFailure(Code::failed, "win32 " + std::to_string(code));
  }
}

// Takes the code out of results whose upper half is 0x8007: 0x80070005 gives 5, which the Windows
// table maps to `denied`. Other results keep their full value as hex in the detail.
WorkspaceFailure WorkspaceFailureMapping::failureOfHResult(std::int32_t result) {
  const auto bits = static_cast<std::uint32_t>(result);
  if ((bits >> 16) == 0x8007u) {
    return failureOfWin32(bits & 0xFFFFu);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", bits);
  return WorkspaceFailure(Code::failed, std::string("hresult 0x") + hex);
}

std::optional<int> WorkspaceFailureMapping::posixCode(const std::exception &error) {
  if (const auto *failure = dynamic_cast<const System::Failure *>(&error)) {
    return failure->code();
  }
  // A system error of a foreign category ends the search here: its number is not an errno, and
  // reading it as one would pick an unrelated failure.
  if (const auto *system = dynamic_cast<const std::system_error *>(&error)) {
    const auto &category = system->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return system->code().value();
    }
    return std::nullopt;
  }
  // Without a nested exception nothing is thrown and the result is empty. With one, the search
  // repeats on it, so an errno wrapped several levels deep is still found.
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception &inner) {
    return posixCode(inner);
  } catch (...) {
  }
  return std::nullopt;
}

WorkspaceFailure WorkspaceFailureMapping::failure(const std::exception &error) {
  if (const auto *failure = dynamic_cast<const WorkspaceFailure *>(&error)) {
    return *failure;
  }
  if (auto code = posixCode(error)) {
    return failureOfErrno(*code);
  }
  std::string detail = "unexpected error";
  // Reached by a system error whose category posixCode turned down; category name and number
  // together identify it.
  if (const auto *system = dynamic_cast<const std::system_error *>(&error)) {
    detail = std::string(system->code().category().name()) + " " +
             std::to_string(system->code().value());
  }
  return WorkspaceFailure(Code::failed, detail);
}

WorkspaceFailure WorkspaceFailureMapping::failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return failure(e);
  } catch (...) {
    return WorkspaceFailure(Code::failed, "unknown error");
  }
}

} // namespace kestro
