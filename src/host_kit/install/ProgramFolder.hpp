#pragma once

// What uninstalling deletes in the program folder: the host's two programs, shared libraries,
// the old copies an update left behind and the staging folder of an update that was killed; then
// the folder itself once nothing else is in it.
// Anything else the user put there stays, and so does the folder holding it.
//
// A running program may be deleted here: the system keeps its file until the process ends, so
// `kestro uninstall` removes its own program directly instead of leaving that to a later process.

#include <filesystem>
#include <string_view>

namespace kestro::ProgramFolder {

// "kestro", "kestrow", a shared library ("….so" or "….so.<version>") or an update's old copy.
bool isInstalledFile(std::string_view name);

// Deletes those files and links (links themselves, never what they name; a program folder that is
// itself a link is left alone), then the folder when it is empty. True when the folder is gone.
bool remove(const std::filesystem::path &folder);

} // namespace kestro::ProgramFolder
