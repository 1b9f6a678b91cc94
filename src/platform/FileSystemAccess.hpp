#pragma once

#include <functional>
#include <string>

namespace kestro {

// What an entry on disk is, links followed.
enum class EntryKind { none, file, directory };

// The file-system questions that program lookups ask, injected so that tests can answer them
// from a made-up tree.
struct FileSystemAccess {
  std::function<EntryKind(const std::string &path)> kind;
  // Whether this user may execute the entry.
  std::function<bool(const std::string &path)> isExecutable;

  // The real file system.
  static const FileSystemAccess &live();
};

} // namespace kestro
