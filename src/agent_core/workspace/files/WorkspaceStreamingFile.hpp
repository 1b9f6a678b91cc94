#pragma once

// A file being streamed to the phone. Reads run on worker threads while the stream may ask for
// the file to be closed at any moment (the phone went away, the tunnel refused a frame): the
// handle is closed exactly once, never under a running read, as soon as no read is in progress.
// Releasing the object closes it the same way.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "agent_core/workspace/files/WorkspaceFileAccess.hpp"

namespace kestro {

class WorkspaceStreamingFile {
public:
  explicit WorkspaceStreamingFile(std::unique_ptr<WorkspaceReadHandle> handle);
  ~WorkspaceStreamingFile();
  WorkspaceStreamingFile(const WorkspaceStreamingFile &) = delete;
  WorkspaceStreamingFile &operator=(const WorkspaceStreamingFile &) = delete;

  // Blocks. Fails with operation_aborted once a close was asked for.
  std::optional<Bytes> read(std::size_t maxBytes);
  void close();

private:
  std::unique_ptr<WorkspaceReadHandle> handle_;
  std::mutex mutex_;
  int reading_ = 0;
  bool closeRequested_ = false;
  bool closed_ = false;
};

} // namespace kestro
