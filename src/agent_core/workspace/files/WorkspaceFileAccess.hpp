#pragma once

// What the phone may do with this computer's files through the workspace channel, as the route
// table reaches it. Every call blocks and may run on any worker thread (the route table calls
// it through its blocking executor), several at once; every failure is thrown as one
// WorkspaceFailure. Paths are the phone's, unchecked: the implementation checks them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "protocol/workspace/WorkspaceReply.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

// A file open for a streamed read. `read` and `close` block; the route table never calls them
// at the same time, and calls `close` exactly once, after the last read has returned.
class WorkspaceReadHandle {
public:
  virtual ~WorkspaceReadHandle() = default;
  // Up to `maxBytes` next bytes; none or empty at the end of the file. Throws.
  virtual std::optional<Bytes> read(std::size_t maxBytes) = 0;
  // Closes the file, ignoring any error.
  virtual void close() noexcept = 0;
};

struct WorkspaceOpenedFile {
  std::unique_ptr<WorkspaceReadHandle> handle;
  WorkspaceFileHeader header;
};

class WorkspaceFileAccess {
public:
  virtual ~WorkspaceFileAccess() = default;

  // One folder, or the top-level places for the empty path; `git` and `repoRoot` left absent.
  virtual WorkspaceListing list(const std::string &path, bool includeHidden) = 0;
  virtual WorkspaceOpenedFile openForReading(const std::string &path) = 0;
  // Replaces (or creates) the file; with `expect`, only while the file still has that stamp.
  // The new stamp.
  virtual WorkspaceFileStamp write(const std::string &path, const Bytes &content,
                                   const std::optional<WorkspaceFileStamp> &expect) = 0;
  virtual void makeDirectory(const std::string &path) = 0;
  virtual void createFile(const std::string &path) = 0;
  virtual void rename(const std::string &from, const std::string &to) = 0;
  // Moves the item to the trash.
  virtual void trash(const std::string &path) = 0;
};

} // namespace kestro
