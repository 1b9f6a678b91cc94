#pragma once

// How the host's programs reach the user's command search path: links in the user's own command
// folder, ~/.local/bin (which login shells put on PATH), that point into the program folder.
// Uninstalling takes those links away again, which takes the program folder off the user's PATH.

#include <filesystem>
#include <string_view>

namespace kestro::UserPath {

// <home>/.local/bin.
std::filesystem::path commandFolder(const std::filesystem::path &home);

// Whether a link whose text is `target`, lying in `linkFolder`, names the program folder itself
// or an entry directly in it. Purely lexical: a relative text is read from `linkFolder`, "." and
// ".." are resolved as text and a trailing "/" does not matter.
bool pointsInto(std::string_view target, const std::filesystem::path &linkFolder,
                const std::filesystem::path &programFolder);

// Removes every link in `commandFolder` that points into the program folder (the links
// themselves, never what they name); other entries stay. True when at least one was removed.
bool remove(const std::filesystem::path &commandFolder, const std::filesystem::path &programFolder);

} // namespace kestro::UserPath
