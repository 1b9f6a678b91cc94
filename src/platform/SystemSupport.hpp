#pragma once

// The operating-system helpers the whole host shares: error texts, the current user,
// owner-only files and folders, atomic private writes, final paths and process-tree termination.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro::System {

// A failed system call: its name and the errno it left. A code a user can act on (a full disk,
// a missing right…) carries its user text (`userTextForErrorCode`).
class Failure : public Error {
public:
  Failure(std::string call, int code);

  const std::string &call() const { return call_; }
  int code() const { return code_; }

private:
  std::string call_;
  int code_;
};

// The system's text for an error code, trimmed, followed by the code in full-width parentheses:
// "No such file or directory（2）". A code without a text gives "Linux 错误 " and the code.
std::string errorMessage(int code);

// The computer's host name; absent when it cannot be read or is empty.
std::optional<std::string> computerName();

// The display name the host-information settings give this computer (PRETTY_HOSTNAME of
// /etc/machine-info); absent when none is set.
std::optional<std::string> prettyHostName();

// The node name the kernel reports for this computer (may be empty).
std::string nodeName();

// The effective user id of this process, read once.
std::uint32_t currentUserId();

// The user id that owns another process; absent when the process cannot be seen.
std::optional<std::uint32_t> userId(int processId);

// The current user's home folder: HOME when it is an absolute path, else the user database's
// entry.
std::string homeDirectory();

// The current user's login shell from the user database; absent when the entry or its shell is
// missing or empty.
std::optional<std::string> userLoginShell();

// The per-user support folder: "$XDG_DATA_HOME/Kestro" when that variable holds an absolute path,
// else "<home>/.local/share/Kestro". Not created here.
std::filesystem::path defaultSupportDirectory();
std::filesystem::path defaultSupportDirectory(const Environment &environment,
                                              const std::string &home);

// Gives an existing file mode 0600, or a folder mode 0700. Throws Failure ("chmod").
void restrictToCurrentUser(const std::filesystem::path &path, bool directory);

// Creates the folder with its missing parents and leaves it owner-only (0700). Errors while
// creating the parents pass through as std::filesystem::filesystem_error; Failure otherwise.
void makePrivateDirectory(const std::filesystem::path &folder);

// Writes the bytes atomically with mode 0600: a temporary file beside the destination, written,
// flushed to disk and renamed over it. Readers see the old file or the whole new one. On failure
// the destination is untouched and no temporary file stays. Missing parent folders are created
// (their errors pass through as std::filesystem::filesystem_error); the rest throw Failure with the
// call "open", "write", "fsync" or "rename".
void writePrivateFile(std::string_view bytes, const std::filesystem::path &destination);

// The same atomic, owner-only write without flushing the file or its folder to disk: for files
// that mean nothing after the computer restarts (a running process's id), where a sync would only
// delay the start.
void writeRuntimeFile(std::string_view bytes, const std::filesystem::path &destination);

// Removes the file (or link) at `path`: true when it was there, false when nothing was. Throws
// Failure ("unlink") when it stays; a simulated write failure of its folder fails it so too.
bool removeFile(const std::filesystem::path &path);

// Flushes the file or folder at `path` to disk (a link is not followed: it fails at "open").
// Throws Failure ("open" or "fsync"); a simulated write failure of its folder fails it at "fsync".
void flushToDisk(const std::filesystem::path &path);

// Makes every atomic write and every append into `folder` or below it fail at its "write" step
// with `code` (and leave nothing behind), as on a full file system, and every `removeFile` and
// `flushToDisk` there fail too, until `endSimulatedWriteFailure`. Lets tests show what a full disk
// does without filling one.
void simulateWriteFailure(const std::filesystem::path &folder, int code);
void endSimulatedWriteFailure();
// The errno a simulated failure gives a write into `folder`; 0 for none.
int simulatedWriteError(const std::filesystem::path &folder);

// The same atomic write with the given mode instead of 0600 (for files another program owns,
// whose mode is kept when they are rewritten).
void writeFileAtomically(std::string_view bytes, const std::filesystem::path &destination,
                         std::filesystem::perms mode);

// The bytes of the whole file; none when it cannot be opened or a read fails (a folder, an I/O
// error partway), and errno then says why.
std::optional<std::string> readFile(const std::filesystem::path &file);

// Removes what atomic writes left behind when the process died between creating their
// temporary file and renaming it: regular files named like those temporaries (".<name>-<uuid>
// .tmp"), in `folder` and its subfolders down to `depth` levels. A temporary file its writer
// still holds locked (another program writing there now) is left alone. Links are not followed
// and nothing else is touched; errors are skipped. Returns the number of files removed.
std::size_t removeAtomicWriteLeftovers(const std::filesystem::path &folder, int depth = 4);

// Moves `source` onto `destination`, replacing it. Throws Failure ("rename"); the source stays on
// failure.
void replaceFile(const std::filesystem::path &destination, const std::filesystem::path &source);

// The absolute path of an existing entry with every link resolved; absent when it does not exist
// or cannot be resolved.
std::optional<std::string> finalPath(const std::string &path);
// The path of an open descriptor, as the kernel reports it.
std::optional<std::string> finalPathOfDescriptor(int fd);
// Whether this user may create entries in the existing folder (links followed).
bool isWritableDirectory(const std::string &path);

// Whether a live (not zombie) process has this id. Ids of 0 or less are never alive.
bool processExists(int processId);

// Sends `signal` to the process and all its descendants, descendants first, and to the process
// group it leads. This process and its own group are never signalled. Ids of 0 or less do nothing.
void terminateProcessTree(int processId, int signal = 9);

// Ignores SIGPIPE for the whole process, so a write to a closed pipe fails with EPIPE instead of
// ending the process. Safe to call any number of times.
void ignoreBrokenPipeSignal();

} // namespace kestro::System
