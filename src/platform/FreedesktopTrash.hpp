#pragma once

// Moving an item to the freedesktop trash, the desktop's recycle bin. An item on the file system
// of the home trash ($XDG_DATA_HOME/Trash) goes there; an item elsewhere goes to the trash at
// the top of its own file system (".Trash/<uid>" under a sticky ".Trash", else ".Trash-<uid>"),
// made owner-only when it is missing. The name in the trash is reserved first by creating its
// ".trashinfo" file exclusively, then the item itself (a link, not its target) is moved there
// without replacing anything; a name too long to take the record's suffix is shortened in the
// trash, its record keeping the original path. Nothing is ever copied or deleted: where no safe
// trash can be had (a memory or network file system outside the home trash's, a mount point, a
// trash folder that is not ours), the move is refused with WorkspaceDisk::Refusal::noTrash.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::FreedesktopTrash {

struct Settings {
  // The user's data folder: $XDG_DATA_HOME, or ~/.local/share.
  std::string dataHome;
  std::uint32_t userId = 0;

  // This process's environment and user.
  static Settings current();
};

// Where an item went.
struct Trashed {
  // The trash folder (holding files/ and info/).
  std::string trash;
  // The item's name under files/; its record is info/<name>.trashinfo.
  std::string name;
};

// Moves the entry at the checked absolute path (not "/") to a trash. Throws
// WorkspaceDisk::Refusal (noTrash) or System::Failure.
Trashed moveToTrash(const std::string &path, const Settings &settings);

// The bytes with everything but ASCII letters, digits and "-._~/" written as %XX.
std::string percentEncoded(std::string_view bytes);

// The n-th name tried for an item (n from 2): ".n" put before the first dot, or at the end when
// there is none: a.txt → a.2.txt, c.tar.gz → c.2.tar.gz, b → b.2, .env → .2.env.
std::string numberedName(std::string_view name, int n);

} // namespace kestro::FreedesktopTrash
