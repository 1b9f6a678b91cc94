#pragma once

// The file calls under the phone's workspace: listing, reading, writing, renaming, creating and
// the temporary files of uploads. Every path handed in has already been checked lexically
// (absolute, no "." or ".." left). What is checked is decided on the descriptor that is then
// acted on, so a FIFO never blocks a caller and a link swapped in at a temporary name is never
// followed. Nothing here replaces an existing entry silently: writes go through a temporary file
// beside the target, and new names are taken without replacing (RENAME_NOREPLACE).
//
// Failures: System::Failure (the call and its errno) for system errors, WorkspaceDisk::Refusal
// for what an operation refuses on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.hpp"
#include "util/Error.hpp"

namespace kestro::WorkspaceDisk {

class Refusal : public Error {
public:
  enum class Reason {
    // A folder, FIFO, socket or device where a regular file is needed.
    notRegularFile,
    // An upload's temporary file is gone or is no longer the file that was created.
    uploadGone,
    // The item cannot go to a trash (see FreedesktopTrash).
    noTrash,
    // A path without a parent, or a name that cannot be used.
    invalid,
  };

  Refusal(Reason reason, const std::string &what) : Error(what), reason(reason) {}
  Reason reason;
};

// A file's modification time (milliseconds since 1970) and size.
struct Stamp {
  std::int64_t mtimeMs = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp &) const = default;
};

enum class EntryType { regular, directory, other };

// One probe of a path.
struct Probe {
  EntryType type = EntryType::other;
  // The probe was made without following and found a symbolic link.
  bool link = false;
  std::int64_t size = 0;
  std::int64_t mtimeMs = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// stat (links followed) or lstat. Throws System::Failure.
Probe probe(const std::string &path, bool followLinks);

// One entry of a folder listing.
struct DirectoryItem {
  // The name's bytes as the file system holds them (not necessarily UTF-8).
  std::string name;
  // The entry is a symbolic link; what follows describes its target.
  bool link = false;
  // Absent for a dangling link or an entry that cannot be probed.
  std::optional<EntryType> type;
  std::int64_t size = 0;
  // The target's time, or the link's own when the target cannot be probed.
  std::int64_t mtimeMs = 0;
};

// A folder's entry names (links in the path followed), read without probing any entry, so that a
// caller probes only the entries it keeps.
struct FolderNames {
  // What the folder said an entry is, without a probe: a link and an entry of a file system
  // that does not say are `unknown`.
  enum class Kind { directory, notDirectory, unknown };
  struct Name {
    std::string name;
    Kind kind = Kind::unknown;
  };
  // The folder as opened: every entry is described through it.
  FileDescriptor folder;
  // Without "." and "..", in the order the file system gives them.
  std::vector<Name> names;
};
// Throws System::Failure ("open" with ENOTDIR when the path is no folder).
FolderNames readFolderNames(const std::string &path);
// One entry of that folder, probed (a link and its target); nothing when it is gone.
std::optional<DirectoryItem> describeEntry(const FileDescriptor &folder, std::string name);

// A regular file opened for reading.
struct ReadableFile {
  FileDescriptor descriptor;
  std::int64_t size = 0;
  std::int64_t mtimeMs = 0;
  // Where the open file lies, links resolved; the requested path when the kernel does not say.
  std::string finalPath;
};

// Looks at what the path names (links followed) without opening it, and opens it for reading
// only when it is a regular file: anything else (a FIFO, a device) is Refusal::notRegularFile and
// never opened. Throws System::Failure for a failed open.
ReadableFile openForReading(const std::string &path);

// Up to `limit` bytes from the descriptor's current position; empty at the end. Throws
// System::Failure ("read").
std::string readSome(const FileDescriptor &descriptor, std::size_t limit);

// Writes a whole file without ever leaving it half-written: the content goes to `temporaryName`
// (created exclusively beside the final target, never through a link), is flushed, then takes
// the target's place in one step; a new file is put in place without replacing anything that
// appeared meanwhile. A link is written through: the final target is the link's target, unless
// the way there crosses a link in a sticky folder anyone may write to (/tmp) that neither this
// user nor the folder's owner made (System::Failure "stat" with EACCES, as the kernel's rule for
// such folders has it). An existing file this user may not write is not replaced
// (System::Failure "access" with EACCES). The new file keeps the old one's permission bits,
// extended attributes (its access list among them) and, where this user may set it, its owner; a
// new file gets 0666 less the umask.
//
// `mustExist`: a missing target fails with ENOENT ("lstat") instead of being created.
// `beforeReplace`, when given, is called with the target's current stamp after the content is
// safely on disk and right before the replace; whatever it throws ends the write.
// Returns the stamp of the written file. The temporary file never stays behind on failure.
Stamp writeFile(const std::string &path, std::string_view content, bool mustExist,
                const std::function<void(const Stamp &current)> &beforeReplace,
                const std::string &temporaryName);

// mkdir with 0777 less the umask; no parents are made.
void makeDirectory(const std::string &path);
// A new empty file (0666 less the umask); an existing name fails with EEXIST.
void createFile(const std::string &path);

// Renames or moves the entry itself (a link is moved, not its target) without replacing
// anything. When the destination name already names the very same entry (a change of letter case
// on a file system that ignores it), the move goes through `intermediateName` in the source's
// folder. Throws System::Failure (EEXIST for another existing entry, EXDEV across file systems).
void rename(const std::string &from, const std::string &to, const std::string &intermediateName);

// Identity of an upload's temporary file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity &) const = default;
};

// Creates the empty temporary file `name` in the folder, owner-only while it fills (links in the
// folder's path followed; the name itself never). Throws System::Failure ("open" with ENOTDIR
// for a folder that is not one; EEXIST when the name is taken).
FileIdentity createTemporaryFile(const std::string &directory, const std::string &name);

// Writes `bytes` at `offset` of the temporary file, reopened without following a link and
// checked to still be the file that was created; otherwise Refusal::uploadGone. An empty chunk
// does nothing.
void writeChunk(const std::string &path, const FileIdentity &identity, std::int64_t offset,
                std::string_view bytes);

// Flushes the checked temporary file, gives it the mode a new file gets (0666 less the umask)
// and moves it to `destination` without replacing anything: false when that name is taken.
// Refusal::uploadGone when the temporary file is gone or changed.
bool land(const std::string &temporary, const FileIdentity &identity,
          const std::string &destination);

// unlink, result ignored (a link is removed itself).
void remove(const std::string &path);

// What became of a temporary file a run before this one left behind.
enum class Leftover { removed, tooRecent, notOurs };
// Removes `path` when it is a plain file of this user (never a link) last written at least
// `minimumAge` seconds ago; `tooRecent` when it is one written since; `notOurs` for anything
// else, a missing file included.
Leftover removeLeftover(const std::string &path, std::int64_t minimumAge);

} // namespace kestro::WorkspaceDisk
