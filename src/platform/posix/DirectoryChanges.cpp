/*
 * Turns Linux inotify into two answers: whether a watched folder changed, and whether its watch is
 * over. The watch functions return a non-blocking descriptor, and the raw bytes read from it go to
 * a summary function, which keeps no state between calls. Apart from that, stamps of time, size
 * and inode let two looks at one entry be compared.
 */
#include "platform/DirectoryChanges.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {

constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

// Without the write and attribute events, files already in the folder can change without waking
// the reader. IN_ONLYDIR is a flag, not an event: adding the watch fails when the path is no
// directory.
constexpr std::uint32_t newEntryEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

FileDescriptor watchWith(const std::filesystem::path &directory, std::uint32_t events) {
  FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) {
    throw System::Failure("inotify_init1", errno);
  }
  if (::inotify_add_watch(fd.get(), directory.c_str(), events) < 0) {
    throw System::Failure("inotify_add_watch", errno);
  }
  return fd;
}

} // namespace

FileDescriptor DirectoryChanges::watch(const std::filesystem::path &directory) {
  return watchWith(directory, watchedEvents);
}

FileDescriptor DirectoryChanges::watchForNewEntries(const std::filesystem::path &directory) {
  return watchWith(directory, newEntryEvents);
}

DirectoryChangeSummary DirectoryChanges::summarizeEntry(std::string_view events,
                                                        std::string_view name) {
  DirectoryChangeSummary summary;
  std::size_t at = 0;
  // Stops when less than a whole header is left, so empty input gives an unchanged summary.
  while (at + sizeof(inotify_event) <= events.size()) {
    inotify_event event;
    // The bytes may not be aligned for an inotify_event, so the header is copied out.
    std::memcpy(&event, events.data() + at, sizeof(event));
    const std::size_t nameAt = at + sizeof(inotify_event);
    // The length counts the NUL padding: a 16-byte header with a length of 16 puts the next event
    // 32 bytes on.
    at = nameAt + event.len;
    // The kernel dropped events, and the wanted name may have been among them.
    if (event.mask & IN_Q_OVERFLOW) {
      summary.changed = true;
    }
    // A moved folder keeps its inotify watch, but the watched path no longer leads to it, so that
    // counts as an end too.
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      summary.watchEnded = true;
      summary.changed = true;
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0 && at <= events.size()) {
      // The name is padded with NULs to the event's length.
      const std::string_view entry(events.data() + nameAt,
                                   ::strnlen(events.data() + nameAt, event.len));
      summary.changed = summary.changed || entry == name;
    }
  }
  return summary;
}

DirectoryChangeSummary DirectoryChanges::summarize(std::string_view events) {
  DirectoryChangeSummary summary;
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= events.size()) {
    inotify_event event;
    std::memcpy(&event, events.data() + at, sizeof(event));
    at += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      summary.changed = true;
    }
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      summary.watchEnded = true;
      summary.changed = true;
    }
    if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                      IN_MODIFY | IN_ATTRIB)) {
      summary.changed = true;
    }
  }
  return summary;
}

// A read fails with EINVAL when the next event does not fit. The largest takes 16 + 255 + 1 = 272
// bytes, so this holds at least 64 events.
std::size_t DirectoryChanges::readBufferSize() {
  return 64 * (sizeof(inotify_event) + NAME_MAX + 1);
}

namespace {

DirectoryChanges::Stamp stampOf(const struct stat &info) {
  DirectoryChanges::Stamp out;
  // Whole nanoseconds in one number: 5 s and 7 ns give 5,000,000,007.
  out.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                 static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  out.size = static_cast<std::int64_t>(info.st_size);
  out.inode = static_cast<std::int64_t>(info.st_ino);
  return out;
}

} // namespace

// A symbolic link is stamped itself, not its target. Any failure gives nothing, not just a missing
// entry.
std::optional<DirectoryChanges::Stamp> DirectoryChanges::stamp(const std::filesystem::path &entry) {
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return stampOf(info);
}

std::optional<DirectoryChanges::Stamp>
DirectoryChanges::stampFollowingLink(const std::filesystem::path &entry) {
  struct stat info {};
  if (::stat(entry.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return stampOf(info);
}

} // namespace kestro
