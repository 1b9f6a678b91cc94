#pragma once

// Files the phone sends in chunks, as the route table reaches them. `begin`, `append` and
// `commit` block and may run on any worker thread, several at once (the route table calls them
// through its blocking executor); every failure is thrown as one WorkspaceFailure.

#include <cstdint>
#include <string>

#include "util/Base64URL.hpp"

namespace kestro {

class WorkspaceUploading {
public:
  virtual ~WorkspaceUploading() = default;

  // Starts an upload of `size` bytes named `name` into `directory`; its id.
  virtual std::string begin(const std::string &directory, const std::string &name,
                            std::int64_t size) = 0;
  // Writes the chunk at `offset`; the bytes received so far.
  virtual std::int64_t append(const std::string &uploadId, std::int64_t offset,
                              const Bytes &bytes) = 0;
  // Moves the finished file to its final name; that path.
  virtual std::string commit(const std::string &uploadId) = 0;
  // Drops every upload; temporary files are deleted in the background. Returns at once; any
  // thread.
  virtual void cancelAllInBackground() = 0;
};

} // namespace kestro
