#pragma once

// A private file kept open for appending, each append on disk before it returns: for logs of
// changes that a crash may not lose, where rewriting the whole file would cost what the file is,
// and written often enough that opening the file for every append would cost as much again.

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/FileDescriptor.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::System {

class AppendFile {
public:
  explicit AppendFile(std::filesystem::path file) : file_(std::move(file)) {}

  // Appends the bytes to the file (created with mode 0600 when missing, opened on first use)
  // and flushes them to disk before returning. A failure may leave part of the bytes at the
  // file's end, and closes the file. Throws Failure with the call "open", "write" or "fsync".
  void append(std::string_view bytes);
  // Closes the file, so that the next append opens the path again: after the file was replaced.
  void close();

private:
  std::mutex lock_;
  const std::filesystem::path file_;
  FileDescriptor fd_;
};

} // namespace kestro::System
