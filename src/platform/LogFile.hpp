#pragma once

// A log the host appends to (the daemon's log): owner-only from its first byte, and never opened
// through a link another program put in its place.

#include <filesystem>
#include <string_view>

#include "platform/FileDescriptor.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::System {

// Opens `file` for appending: created with mode 0600 when missing; a symbolic link there fails
// with ELOOP and anything but a regular file with EINVAL (a folder with EISDIR, a FIFO without a
// reader with ENXIO, never waiting for one); a file of this user that an older
// version left readable by others is made owner-only. Throws Failure with the call "open".
FileDescriptor openLogFile(const std::filesystem::path &file);

// Writes all of `bytes` at the end of a log opened above; false when a write failed.
bool appendToLog(const FileDescriptor &log, std::string_view bytes);

} // namespace kestro::System
