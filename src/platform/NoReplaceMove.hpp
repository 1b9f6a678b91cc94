#pragma once

// Moving an entry to a new name without ever replacing what is there.

#include <string>

namespace kestro::System {

// renameat2 with RENAME_NOREPLACE between two open folders; where the file system does not
// offer it, a hard link to the new name and the removal of the old one (files only). 0 on
// success, else the errno (EEXIST when the new name is taken, EXDEV across file systems).
int moveWithoutReplacing(int fromFolder, const std::string &fromName, int toFolder,
                         const std::string &toName);

} // namespace kestro::System
