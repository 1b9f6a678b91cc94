#pragma once

// Change notifications for one folder (not its subfolders), through inotify. The caller waits
// for the descriptor to become readable in its own event loop, reads what is there and asks
// `summarize` what the bytes say.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/FileDescriptor.hpp"

namespace kestro {

struct DirectoryChangeSummary {
  // An entry of the folder was created, deleted, moved in or out, written or changed, or events
  // were lost (the queue overflowed): the folder may have changed.
  bool changed = false;
  // The watch has ended: the folder was deleted or moved away, or its file system went away.
  bool watchEnded = false;
};

class DirectoryChanges {
public:
  // A non-blocking, close-on-exec notification descriptor watching `directory`. Throws
  // System::Failure ("inotify_init1" or "inotify_add_watch") when it cannot be set up.
  static FileDescriptor watch(const std::filesystem::path &directory);
  // What a read of whole events from such a descriptor reports.
  static DirectoryChangeSummary summarize(std::string_view events);
  // A descriptor that reports only entries made or moved into `directory`, and the end of the
  // watch: for waiting on a folder that does not exist yet through the folder above it.
  static FileDescriptor watchForNewEntries(const std::filesystem::path &directory);
  // What such a read reports of the entry called `name`: `changed` when it was made or moved in
  // (or events were lost), `watchEnded` as above. Other entries' events report nothing.
  static DirectoryChangeSummary summarizeEntry(std::string_view events, std::string_view name);
  // The size of a read buffer that always holds at least one whole event.
  static std::size_t readBufferSize();

  // What polling compares of one entry (the entry itself, a link not followed): modification
  // time in nanoseconds, size and file number; none when it cannot be read.
  struct Stamp {
    std::int64_t modified = 0;
    std::int64_t size = 0;
    std::int64_t inode = 0;

    bool operator==(const Stamp &) const = default;
  };
  static std::optional<Stamp> stamp(const std::filesystem::path &entry);
  // The same of what the entry names, a link followed.
  static std::optional<Stamp> stampFollowingLink(const std::filesystem::path &entry);
};

} // namespace kestro
