#pragma once

// The files an agent mentioned, uploaded for the phone once the dispatcher has checked them.
// Optional: without it file fetches are refused. Awaited on the main context.

#include <optional>
#include <string>

#include "async/Async.hpp"
#include "platform/RegularFile.hpp"

namespace kestro {

// A file that passed the checks of a file fetch: `path` is the checked path, and `file` was opened
// without following a link in the last place and confirmed to lie at exactly that path. The
// uploader reads the open descriptor, so what leaves the computer is what was checked.
struct CheckedFile {
  std::string path;
  System::RegularFile file;
};

class FileFetching {
public:
  virtual ~FileFetching() = default;
  // Uploads the checked file for the phone; the id of the artifact that carries it. Throws.
  virtual Awaitable<std::string> fetch(CheckedFile file) = 0;
  // The artifact id of a file fetched earlier, by its path; absent when never fetched. Never
  // throws.
  virtual Awaitable<std::optional<std::string>> artifactId(std::string path) = 0;
};

} // namespace kestro
