// The updater's side of the disk: unpacking a checked archive in a staging folder and swapping
// its entries into the program folder, all or nothing.

#include <algorithm>

#include "host_kit/install/InstallFiles.hpp"
#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/update/Updater.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

using Move = std::function<void(const fs::path &destination, const fs::path &source)>;

bool isProgram(const std::string &name) { return name == "kestro" || name == "kestrow"; }

// The staging folder's entries by name, the two programs last, so that everything they rely on
// is in place before they are.
std::vector<std::string> stagedEntries(const fs::path &staging) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(staging, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  if (error) {
    throw ServiceError(InstallFiles::failureText("读不了", staging, error.value()));
  }
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string &name) { return !isProgram(name); });
  return names;
}

bool entryExists(const fs::path &path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool isFolder(const fs::path &path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// One entry on its way into the program folder.
struct Swap {
  std::string name;
  std::optional<fs::path> oldCopy; // where the replaced entry went, or a second name it has
  bool linked = false;             // the replaced entry also still lies under its own name
  bool placed = false;             // the new entry is in the program folder
};

// Puts the program folder back as it was: new entries back into staging, old copies back under
// their names. True when every step worked.
bool rollBack(const std::vector<Swap> &swaps, const fs::path &folder, const fs::path &staging,
              const Move &move) {
  bool restored = true;
  for (auto swap = swaps.rbegin(); swap != swaps.rend(); ++swap) {
    const fs::path target = folder / swap->name;
    try {
      if (swap->linked) {
        if (swap->placed) {
          move(target, *swap->oldCopy);
        } else {
          std::error_code ignored;
          fs::remove(*swap->oldCopy, ignored);
        }
        continue;
      }
      if (swap->placed) {
        move(staging / swap->name, target);
      }
      if (swap->oldCopy) {
        move(target, *swap->oldCopy);
      }
    } catch (const std::exception &) {
      restored = false;
    }
  }
  return restored;
}

// A file (or link) that the new one replaces first gets its old-copy name as a second link, so
// that the one rename that puts the new entry in place replaces it at once: a process killed
// at any moment of the swap leaves every entry under its own name, old or new. Folders, which
// a rename cannot replace, and entries on a file system that refuses the link are moved aside
// first instead.
void swapIn(const std::vector<std::string> &names, const fs::path &folder, const fs::path &staging,
            const Move &move) {
  std::vector<Swap> swaps;
  for (const auto &name : names) {
    const fs::path target = folder / name;
    try {
      Swap swap{name, std::nullopt, false, false};
      if (entryExists(target)) {
        const fs::path oldCopy = folder / OldCopies::nameFor(name);
        std::error_code linkError;
        if (!isFolder(target) && !isFolder(staging / name)) {
          fs::create_hard_link(target, oldCopy, linkError);
          swap.linked = !linkError;
        }
        if (!swap.linked) {
          move(oldCopy, target);
        }
        swap.oldCopy = oldCopy;
      }
      swaps.push_back(swap);
      move(target, staging / name);
      swaps.back().placed = true;
    } catch (const std::exception &) {
      const bool restored = rollBack(swaps, folder, staging, move);
      throw ServiceError(
          "换不上新的 " + name + "（" + describeForUser(std::current_exception()) + "）" +
          (restored ? "，已换回原来的文件" : "，有的文件没能换回：原来的文件在带 .old 的名字下"));
    }
  }
}

// Brings what the archive unpacked onto the disk, files and folders, before any of it is swapped
// in: tar leaves its writes to the system, and a power cut after the swap would otherwise find
// entries empty or cut short under their own names, with the old copies already gone.
void flushUnpacked(const fs::path &staging) {
  const auto flush = [](const fs::path &path) {
    try {
      System::flushToDisk(path);
    } catch (const System::Failure &failure) {
      throw ServiceError(InstallFiles::failureText("写不了", path, failure.code()));
    }
  };
  std::error_code error;
  fs::recursive_directory_iterator entry(staging, error), end;
  for (; !error && entry != end; entry.increment(error)) {
    const auto type = entry->symlink_status(error).type();
    if (error) {
      break;
    }
    if (type != fs::file_type::regular && type != fs::file_type::directory) {
      continue;
    }
    flush(entry->path());
  }
  if (error) {
    throw ServiceError(InstallFiles::failureText("读不了", staging, error.value()));
  }
  flush(staging);
}

} // namespace

Awaitable<void> Updater::install(std::string archive, std::string programPath,
                                 std::string version) const {
  const fs::path folder = fs::path(programPath).parent_path();
  const fs::path staging = folder / OldCopies::stagingName();
  std::error_code error;
  fs::create_directory(staging, error);
  if (error) {
    throw ServiceError(InstallFiles::failureText("建不了", staging, error.value()));
  }
  fs::permissions(staging, fs::perms::owner_all, error);
  std::exception_ptr failure;
  try {
    co_await unpackAndSwap(staging, std::move(archive), folder, version);
  } catch (...) {
    failure = std::current_exception();
  }
  fs::remove_all(staging, error);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

Awaitable<void> Updater::unpackAndSwap(fs::path staging, std::string archive, fs::path folder,
                                       std::string version) const {
  ToolRunner run = options_.run;
  Move move = options_.move;

  const fs::path archiveFile = staging / "kestro.tar.gz";
  InstallFiles::write(archiveFile, archive);
  std::vector<std::string> untar = {"-xf", archiveFile.string(), "-C", staging.string()};
  ProcessResult unpacked = co_await run("tar", std::move(untar));
  std::error_code ignored;
  fs::remove(archiveFile, ignored);
  if (unpacked.status != 0) {
    throw ServiceError("解包失败：" + text::trimmed(unpacked.output));
  }

  std::vector<std::string> versionArguments = {"--version"};
  ProcessResult reported = co_await run((staging / "kestro").string(), std::move(versionArguments));
  const std::string said = text::trimmed(reported.output);
  if (reported.status != 0) {
    throw ServiceError("新版本在这台机器上跑不起来：" + said);
  }
  if (said != "kestro " + version) {
    throw ServiceError("新版本报的版本对不上（应当是 kestro " + version + "）：" + said);
  }

  flushUnpacked(staging);
  swapIn(stagedEntries(staging), folder, staging, move);
  // The renames themselves reach the disk; a folder that cannot be flushed leaves the old
  // version in place after a power cut, which still runs.
  try {
    System::flushToDisk(folder);
  } catch (const System::Failure &) {
  }
}

} // namespace kestro
