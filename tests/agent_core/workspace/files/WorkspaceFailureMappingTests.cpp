/*
 * Feeds error numbers and exceptions to the failure mapping and compares the whole workspace
 * failure that comes back, so a changed code, a lost detail text or a dropped stamp breaks an
 * expectation. The errno rows run first through a table, then single Win32 and HRESULT numbers,
 * and last the general entry point that takes exceptions.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "agent_core/workspace/files/WorkspaceFailureMapping.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {
namespace {

using Code = WorkspaceFailure::Code;

TEST(WorkspaceFailureMapping, SystemErrorsMapToFailureCodes) {
  using M = WorkspaceFailureMapping;
  struct Row {
    int code;
    WorkspaceFailure expected;
  };
  // Related numbers share one answer, so a caller sees a single "in use" or "no space" whichever
  // errno arrived. EIO shows the fallback: its number is kept in the detail text.
  const Row rows[] = {
      {ENOENT, WorkspaceFailure(Code::notFound)},
      {ESTALE, WorkspaceFailure(Code::notFound)},
      {EACCES, WorkspaceFailure(Code::denied)},
      {EROFS, WorkspaceFailure(Code::denied)},
      {EBUSY, WorkspaceFailure(Code::denied, "in use")},
      {ETXTBSY, WorkspaceFailure(Code::denied, "in use")},
      {EXDEV, WorkspaceFailure(Code::invalid, "cross-device")},
      {ENOSPC, WorkspaceFailure(Code::failed, "no space")},
      {EDQUOT, WorkspaceFailure(Code::failed, "no space")},
      {EEXIST, WorkspaceFailure(Code::exists)},
      {ENOTEMPTY, WorkspaceFailure(Code::exists)},
      {ENAMETOOLONG, WorkspaceFailure(Code::invalid)},
      {EISDIR, WorkspaceFailure(Code::invalid)},
      {ENOTDIR, WorkspaceFailure(Code::notDirectory)},
      {EIO, WorkspaceFailure(Code::failed, "errno " + std::to_string(EIO))},
  };
  for (const auto &row : rows) {
    // The streamed number tells which row failed, since the loop reports the same source line for
    // all of them.
    EXPECT_EQ(M::failureOfErrno(row.code), row.expected) << row.code;
  }
  EXPECT_EQ(M::failureOfWin32(1117), WorkspaceFailure(Code::failed, "win32 1117"));
  EXPECT_EQ(M::failureOfWin32(32), WorkspaceFailure(Code::denied, "in use"));
  EXPECT_EQ(M::failureOfWin32(2), WorkspaceFailure(Code::notFound));
  // The literal is above the int32_t maximum, so the cast makes it negative. The fallback text in
  // the next check must still print such a value as unsigned hex.
  EXPECT_EQ(M::failureOfHResult(static_cast<std::int32_t>(0x80070005)),
            WorkspaceFailure(Code::denied));
  EXPECT_EQ(M::failureOfHResult(static_cast<std::int32_t>(0x80004004)),
            WorkspaceFailure(Code::failed, "hresult 0x80004004"));

  // Errors carrying an errno, and a workspace failure passed through whole.
  EXPECT_EQ(M::failure(System::Failure("open", EACCES)), WorkspaceFailure(Code::denied));
  EXPECT_EQ(M::failure(std::filesystem::filesystem_error(
                "rename", std::make_error_code(std::errc::cross_device_link))),
            WorkspaceFailure(Code::invalid, "cross-device"));
  const WorkspaceFailure conflict(Code::conflict, "changed", WorkspaceFileStamp{5, 6});
  EXPECT_EQ(M::failure(std::make_exception_ptr(conflict)), conflict);
  EXPECT_EQ(M::failure(std::runtime_error("x")).code, Code::failed);
}

} // namespace
} // namespace kestro
