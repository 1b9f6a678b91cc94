/*
 * Counts the reads in progress under a mutex while the reads themselves run unlocked; a close that
 * meets a running read only leaves a request, which the last read to finish carries out.
 */
#include "agent_core/workspace/files/WorkspaceStreamingFile.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kestro {

WorkspaceStreamingFile::WorkspaceStreamingFile(std::unique_ptr<WorkspaceReadHandle> handle)
    : handle_(std::move(handle)) {}

WorkspaceStreamingFile::~WorkspaceStreamingFile() { close(); }

std::optional<Bytes> WorkspaceStreamingFile::read(std::size_t maxBytes) {
  {
    std::lock_guard lock(mutex_);
    if (closeRequested_) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    ++reading_;
  }
  // Runs after a successful and a failed read alike, since a count left above zero would postpone
  // the close forever.
  auto finish = [this] {
    bool closeNow = false;
    {
      std::lock_guard lock(mutex_);
      --reading_;
      if (reading_ == 0 && closeRequested_ && !closed_) {
        closed_ = true;
        closeNow = true;
      }
    }
    if (closeNow) {
      handle_->close();
    }
  };
  try {
    auto bytes = handle_->read(maxBytes);
    finish();
    return bytes;
  } catch (...) {
    finish();
    throw;
  }
}

void WorkspaceStreamingFile::close() {
  {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
    if (reading_ != 0 || closed_) {
      return;
    }
    // Set before the lock is dropped, so a second close returns early above.
    closed_ = true;
  }
  handle_->close();
}

} // namespace kestro
