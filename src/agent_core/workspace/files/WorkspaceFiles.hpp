#pragma once

// What the phone may do with this computer's files: list a folder, read a file, write a text file
// without losing someone else's change, make a folder, create an empty file, rename or move, and
// move to the trash. Paths come from the phone and are made canonical lexically first
// (PosixPathSyntax); the file calls are WorkspaceDisk's. Every operation is synchronous, may
// block, and fails with exactly one WorkspaceFailure; callers run it on the workspace's blocking
// executor.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/workspace/files/WorkspaceFileAccess.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/FreedesktopTrash.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

// A regular file opened for a streamed read.
class WorkspaceFileReadHandle final : public WorkspaceReadHandle {
public:
  explicit WorkspaceFileReadHandle(FileDescriptor descriptor);

  // Up to `maxBytes` bytes from where the last read ended; nothing at the end of the file.
  // Fails with a WorkspaceFailure, or `failed` "closed" after `close`.
  std::optional<Bytes> read(std::size_t maxBytes) override;
  void close() noexcept override;

private:
  std::mutex lock_;
  FileDescriptor descriptor_;
};

class WorkspaceFiles final : public WorkspaceFileAccess {
public:
  // Moves one item (a canonical path) to the trash; fails by throwing.
  using Trasher = std::function<void(const std::string &path)>;

  // The editable-file limit of `write` and the listing cut.
  static constexpr std::size_t maxEditableBytes = 1'000'000;
  static constexpr std::size_t maxListEntries = 5'000;

  explicit WorkspaceFiles(Trasher trasher = systemTrash);

  // One folder, folders first, cut at 5,000 entries; the empty path lists "/". Hidden entries
  // (a leading dot) only when asked for.
  WorkspaceListing list(const std::string &path, bool includeHidden) override;
  // A regular file opened for reading (links followed), and its header; anything else is
  // `invalid` "not a regular file", at once.
  WorkspaceOpenedFile openForReading(const std::string &path) override;
  // Replaces or creates the file through a temporary file beside it. With `expect`, a missing
  // file is `notFound` and a changed one `conflict` with the current stamp.
  WorkspaceFileStamp write(const std::string &path, std::string_view content,
                           const std::optional<WorkspaceFileStamp> &expect);
  WorkspaceFileStamp write(const std::string &path, const Bytes &content,
                           const std::optional<WorkspaceFileStamp> &expect) override;
  void makeDirectory(const std::string &path) override;
  void createFile(const std::string &path) override;
  // Never replaces: an existing destination is `exists`, another file system `invalid`
  // "cross-device".
  void rename(const std::string &from, const std::string &to) override;
  void trash(const std::string &path) override;
  WorkspaceFileStamp stamp(const std::string &path) const;

  // The canonical form of a phone path; `invalid` for an empty path, NUL, a relative path or a
  // bad component.
  static std::string checked(std::string_view path);
  // The path (links followed) exists and is a folder.
  static void requireDirectory(const std::string &path);
  static std::string join(std::string_view folder, std::string_view name);

  // The moves to the freedesktop trash of this user, or of the given settings.
  static void systemTrash(const std::string &path);
  static Trasher trashWith(FreedesktopTrash::Settings settings);

  // The one failure of any error: a WorkspaceFailure unchanged, a refusal of the file calls by
  // its reason, the rest as WorkspaceFailureMapping has it.
  static WorkspaceFailure failure(std::exception_ptr error);
  // Runs a file operation and turns whatever it throws into that one failure.
  template <typename F> static auto guarded(F operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (...) {
      throw failure(std::current_exception());
    }
  }

  // Whether `a` is shown before `b`: folders first, then names compared lower-cased (full
  // Unicode mapping, after NFC), then as they are.
  static bool displayOrder(const WorkspaceEntry &a, const WorkspaceEntry &b);

private:
  Trasher trasher_;
};

} // namespace kestro
