#pragma once

// Appends to a private file and waits until the appended bytes are on disk: for logs of changes
// that a crash may not lose, where rewriting the whole file would cost what the file is.

#include <filesystem>
#include <string_view>

#include "platform/SystemSupport.hpp"

namespace kestro::System {

// Appends the bytes to the file (created with mode 0600 when missing) and flushes them to disk
// before returning. A failure may leave part of the bytes at the file's end. Throws Failure with
// the call "open", "write" or "fsync".
void appendPrivateFile(std::string_view bytes, const std::filesystem::path &file);

} // namespace kestro::System
