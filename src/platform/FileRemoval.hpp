#pragma once

// Deleting the host's own files when it is taken off the computer. Nothing here ever follows a
// link: a link is removed itself, and a folder is walked through descriptors opened without
// following links, so that a link swapped in meanwhile is never entered either. Links along the
// path to the named entry (the user's own layout of their home) are followed as usual.

#include <filesystem>
#include <functional>
#include <string_view>

namespace kestro::FileRemoval {

// Removes the entry at `path` with everything below it. True when nothing is left there
// afterwards, also when nothing was there to begin with.
bool removeTree(const std::filesystem::path &path);

// Removes the files and links directly in `folder` whose names `select` accepts (folders are
// never removed this way), then `folder` itself when that left it empty. A `folder` that is a
// link, or no folder at all, is left alone. True when `folder` is gone afterwards.
bool removeFilesIn(const std::filesystem::path &folder,
                   const std::function<bool(std::string_view name)> &select);

} // namespace kestro::FileRemoval
