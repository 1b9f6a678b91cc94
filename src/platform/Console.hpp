#pragma once

// What the command line needs to know about its standard streams and its own program file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Environment.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestro::System {

// Whether the descriptor is a terminal (0 standard input, 1 standard output, 2 standard error).
bool isTerminal(int fd);

// The absolute path of the running program file as the kernel reports it; absent when it
// cannot be read.
std::optional<std::string> runningProgramPath();

// A new descriptor (close-on-exec) for the same open stream, so that a reader can own and close
// it without closing the standard stream itself. Throws System::Failure.
FileDescriptor duplicateDescriptor(int fd);

// A new pipe: the read end, then the write end, both close-on-exec. Throws System::Failure.
std::pair<FileDescriptor, FileDescriptor> makePipe();

// Whether a graphical session can be reached: QT_QPA_PLATFORM naming a platform that needs none
// ("offscreen", "minimal"), or a display named by WAYLAND_DISPLAY or DISPLAY whose server takes a
// connection (its socket in XDG_RUNTIME_DIR, /tmp/.X11-unix or the abstract namespace, or TCP on
// a numeric or loopback host; another host name is taken on trust).
bool hasGraphicalSession(const Environment &environment);
// Why not, in the user's words: PlatformTexts::noGraphicalSession when neither variable is set,
// otherwise which display did not answer. Nothing when one can be reached.
std::optional<std::string> missingGraphicalSession(const Environment &environment);

// Writes all of `bytes` to `fd`, waiting while a non-blocking stream is full; gives up silently
// at the first error (a reader that went away, say).
void writeWholeIgnoringErrors(int fd, std::string_view bytes);

} // namespace kestro::System
