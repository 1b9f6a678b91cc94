#pragma once

// The names under which an update keeps the files it replaced, and their removal. An update
// moves each replaced entry of the program folder aside as "<name>.<8 hexadecimal
// characters>.old"; the daemon deletes such entries when it next starts. Nothing else in the
// folder is ever deleted here, also not other files ending in ".old".

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::OldCopies {

// `name`, ".", eight random upper-case hexadecimal characters and ".old".
std::string nameFor(std::string_view name);

// Whether `name` has that form: a non-empty name, ".", eight hexadecimal characters and ".old"
// (letter case ignored in both).
bool isOldCopyName(std::string_view name);

// The folder inside the program folder in which an update unpacks its archive:
// ".kestro-update-" and a new UUID in upper case. The update removes it when it ends; one whose
// update was killed (Ctrl-C while unpacking) stays behind with a whole release in it.
std::string stagingName();
bool isStagingName(std::string_view name);

// Deletes the old copies (files, links or folders) in `folder` whose own name is taken again, and
// the staging folders updates left behind. An old copy whose entry is missing (an update that
// could not put it back) is the only one left and stays. A folder that cannot be listed ends
// the work silently; an entry that cannot be deleted is skipped and tried again next time.
void removeIn(const std::filesystem::path &folder);

} // namespace kestro::OldCopies
