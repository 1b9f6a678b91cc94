/*
 * Carries out the phone's file operations: a path is first made canonical, then handed to the
 * blocking WorkspaceDisk calls, mostly inside `guarded`, which turns what they throw into one
 * WorkspaceFailure. Listing ranks the names first and probes as few entries as it can, since a
 * probe costs a file call. Writing compares stamps through a callback passed down to the disk
 * call, and streamed reads go through a handle that owns the descriptor.
 */
#include "agent_core/workspace/files/WorkspaceFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "agent_core/previews/StaticDirectoryOrigin.hpp"
#include "agent_core/workspace/files/PosixPathSyntax.hpp"
#include "agent_core/workspace/files/WorkspaceFailureMapping.hpp"
#include "connector_kit/store/UUID.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

using Code = WorkspaceFailure::Code;

std::string upperUUID() { return text::asciiUppercased(UUID::random().text()); }

// The key names are compared by: NFC, then NFC lower-cased.
struct NameKey {
  std::string lower;
  std::string exact;
};

// Lower-cases with the root locale, so the order does not change with the language the process
// runs in. The lower-cased form is built from the NFC form, so a composed and a decomposed
// spelling of one name get the same key.
NameKey nameKey(const std::string &name) {
  NameKey key;
  key.exact = text::nfc(name);
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(key.exact.data(), key.exact.size()));
  unicode.toLower(icu::Locale::getRoot());
  unicode.toUTF8String(key.lower);
  return key;
}

// A strict order: for two equal keys it is false both ways round, which `list` relies on to notice
// a tie.
bool comesFirst(bool aIsDir, const NameKey &a, bool bIsDir, const NameKey &b) {
  if (aIsDir != bIsDir) {
    return aIsDir;
  }
  // UTF-8 byte order is the order of Unicode scalar values.
  if (a.lower != b.lower) {
    return a.lower < b.lower;
  }
  return a.exact < b.exact;
}

WorkspaceEntry entryOf(WorkspaceDisk::DirectoryItem item, bool hidden) {
  using WorkspaceDisk::EntryType;
  WorkspaceEntry entry;
  if (hidden) {
    entry.hidden = true;
  }
  // A name no path from the phone may hold (bytes that are not UTF-8, control characters) is
  // listed as one that cannot be opened, rather than offered and then refused.
  if (!text::isValidUTF8(item.name) || !PosixPathSyntax::isValidComponent(item.name)) {
    entry.name = text::repairedUTF8(item.name);
    entry.kind = WorkspaceEntry::Kind::other;
    entry.undecodable = true;
    return entry;
  }
  entry.name = std::move(item.name);
  entry.mtimeMs = item.mtimeMs;
  if (item.link) {
    entry.link = true;
  }
  if (!item.type) {
    entry.kind = WorkspaceEntry::Kind::other;
    // Without a type, a link still shows the time it was described with, while another item shows
    // 0.
    if (!item.link) {
      entry.mtimeMs = 0;
    }
    return entry;
  }
  switch (*item.type) {
  case EntryType::regular:
    entry.kind = WorkspaceEntry::Kind::file;
    entry.size = item.size;
    break;
  case EntryType::directory:
    entry.kind = WorkspaceEntry::Kind::dir;
    break;
  case EntryType::other:
    entry.kind = WorkspaceEntry::Kind::other;
    break;
  }
  return entry;
}

} // namespace

WorkspaceFileReadHandle::WorkspaceFileReadHandle(FileDescriptor descriptor)
    : descriptor_(std::move(descriptor)) {}

// The lock keeps `close` from taking the descriptor away in the middle of a read; a read that
// comes after it finds the descriptor empty and fails. An empty result from the disk is the end of
// the file and is passed on as nothing.
std::optional<Bytes> WorkspaceFileReadHandle::read(std::size_t maxBytes) {
  std::lock_guard guard(lock_);
  if (!descriptor_) {
    throw WorkspaceFailure(Code::failed, "closed");
  }
  auto bytes =
      WorkspaceFiles::guarded([&] { return WorkspaceDisk::readSome(descriptor_, maxBytes); });
  if (bytes.empty()) {
    return std::nullopt;
  }
  return Bytes(bytes.begin(), bytes.end());
}

void WorkspaceFileReadHandle::close() noexcept {
  std::lock_guard guard(lock_);
  descriptor_.reset();
}

WorkspaceFiles::WorkspaceFiles(Trasher trasher) : trasher_(std::move(trasher)) {}

// NUL is refused before the path is made canonical, because system calls end a path at the first
// NUL and would act on a shorter path than the one checked.
std::string WorkspaceFiles::checked(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    throw WorkspaceFailure(Code::invalid);
  }
  return PosixPathSyntax::canonical(path);
}

std::string WorkspaceFiles::join(std::string_view folder, std::string_view name) {
  return PosixPathSyntax::join(folder, name);
}

void WorkspaceFiles::requireDirectory(const std::string &path) {
  auto probe = guarded([&] { return WorkspaceDisk::probe(path, true); });
  if (probe.type != WorkspaceDisk::EntryType::directory) {
    throw WorkspaceFailure(Code::notDirectory);
  }
}

WorkspaceListing WorkspaceFiles::list(const std::string &path, bool includeHidden) {
  std::string folder = path.empty() ? std::string("/") : checked(path);
  auto read = guarded([&] { return WorkspaceDisk::readFolderNames(folder); });
  // The order needs each entry's name and whether it is a folder, which the folder itself says
  // of all but links (and of every entry on a file system that does not say); only those are
  // probed before the cut, the rest only once they are among the entries listed.
  struct Candidate {
    std::string name;
    bool hidden = false;
    bool openable = false;
    bool directory = false;
    NameKey key;
    std::optional<WorkspaceDisk::DirectoryItem> item;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(read.names.size());
  // The name is moved into the candidate at the end of the round, so whatever reads it, the key
  // included, has to come before that.
  for (auto &[name, kind] : read.names) {
    Candidate candidate;
    candidate.hidden = !name.empty() && name.front() == '.';
    if (candidate.hidden && !includeHidden) {
      continue;
    }
    // The same test as in `entryOf`. The two must agree: a name that fails here is never probed,
    // and `entryOf` must then take its undecodable branch, which needs nothing but the name.
    candidate.openable = text::isValidUTF8(name) && PosixPathSyntax::isValidComponent(name);
    if (candidate.openable) {
      if (kind == WorkspaceDisk::FolderNames::Kind::unknown) {
        candidate.item = WorkspaceDisk::describeEntry(read.folder, name);
        if (!candidate.item) {
          continue; // gone meanwhile
        }
        candidate.directory = candidate.item->type == WorkspaceDisk::EntryType::directory;
      } else {
        candidate.directory = kind == WorkspaceDisk::FolderNames::Kind::directory;
      }
      candidate.key = nameKey(name);
    } else {
      candidate.key = nameKey(text::repairedUTF8(name));
    }
    candidate.name = std::move(name);
    candidates.push_back(std::move(candidate));
  }
  // Folders first, then by name; entries that compare equal keep the folder's order.
  auto before = [&](std::size_t a, std::size_t b) {
    const Candidate &x = candidates[a];
    const Candidate &y = candidates[b];
    if (comesFirst(x.directory, x.key, y.directory, y.key)) {
      return true;
    }
    if (comesFirst(y.directory, y.key, x.directory, x.key)) {
      return false;
    }
    return a < b;
  };
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  WorkspaceListing listing;
  listing.path = folder;
  listing.entries.reserve(std::min(order.size(), maxListEntries));
  // order[0, sorted) is in listing order; an entry gone before its probe makes room for the next.
  std::size_t sorted = 0;
  std::size_t next = 0;
  while (listing.entries.size() < maxListEntries && next < order.size()) {
    // The sorted part is used up, so it grows by as many entries as are still wanted. With 12,000
    // candidates the first round sorts 5,000; if 3 of those are gone when probed, 4,997 are listed
    // and the next round sorts just 3 more. The names moved out by then do no harm, as the
    // comparison reads the keys.
    if (next == sorted) {
      sorted = std::min(order.size(), sorted + (maxListEntries - listing.entries.size()));
      std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(next),
                        order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end(), before);
    }
    Candidate &candidate = candidates[order[next++]];
    if (!candidate.openable) {
      WorkspaceDisk::DirectoryItem item;
      item.name = std::move(candidate.name);
      listing.entries.push_back(entryOf(std::move(item), candidate.hidden));
      continue;
    }
    if (!candidate.item) {
      candidate.item = WorkspaceDisk::describeEntry(read.folder, std::move(candidate.name));
      if (!candidate.item) {
        continue; // gone meanwhile
      }
    }
    listing.entries.push_back(entryOf(std::move(*candidate.item), candidate.hidden));
  }
  // Candidates are left over after the cut. A folder of exactly 5,000 entries uses them all up and
  // is not marked. The ones left over were not probed again, so some may be gone by now.
  if (next < order.size()) {
    listing.truncated = true;
  }
  return listing;
}

WorkspaceOpenedFile WorkspaceFiles::openForReading(const std::string &path) {
  std::string target = checked(path);
  auto file = guarded([&] { return WorkspaceDisk::openForReading(target); });
  WorkspaceOpenedFile opened;
  opened.header.size = file.size;
  opened.header.mtimeMs = file.mtimeMs;
  // The type is taken from the final path, not from the one asked for, so a link is judged by the
  // name of the file it leads to.
  opened.header.contentType = StaticDirectoryOrigin::contentType(file.finalPath);
  opened.handle = std::make_unique<WorkspaceFileReadHandle>(std::move(file.descriptor));
  return opened;
}

WorkspaceFileStamp WorkspaceFiles::write(const std::string &path, const Bytes &content,
                                         const std::optional<WorkspaceFileStamp> &expect) {
  std::string_view text(reinterpret_cast<const char *>(content.data()), content.size());
  return write(path, text, expect);
}

WorkspaceFileStamp WorkspaceFiles::write(const std::string &path, std::string_view content,
                                         const std::optional<WorkspaceFileStamp> &expect) {
  std::string target = checked(path);
  // The limit itself is allowed: 1,000,000 bytes pass and 1,000,001 fail, before the disk is
  // touched.
  if (content.size() > maxEditableBytes) {
    throw WorkspaceFailure(Code::tooLarge);
  }
  // Stays empty without `expect`, so no stamp is compared then.
  std::function<void(const WorkspaceDisk::Stamp &)> check;
  if (expect) {
    check = [expected = *expect](const WorkspaceDisk::Stamp &current) {
      // Size is compared as well as time, since two changes within one millisecond can share an
      // mtime. The current stamp travels in the failure, which `guarded` passes on unchanged, so
      // the caller learns what the file is now.
      if (current.mtimeMs != expected.mtimeMs || current.size != expected.size) {
        throw WorkspaceFailure(Code::conflict, std::nullopt,
                               WorkspaceFileStamp{current.mtimeMs, current.size});
      }
    };
  }
  auto written = guarded([&] {
    return WorkspaceDisk::writeFile(target, content, expect.has_value(), check,
                                    ".kestro-write-" + upperUUID());
  });
  return {written.mtimeMs, written.size};
}

void WorkspaceFiles::makeDirectory(const std::string &path) {
  std::string target = checked(path);
  guarded([&] { WorkspaceDisk::makeDirectory(target); });
}

void WorkspaceFiles::createFile(const std::string &path) {
  std::string target = checked(path);
  guarded([&] { WorkspaceDisk::createFile(target); });
}

// Both paths are checked before the disk call, so a bad destination fails with the source
// untouched.
void WorkspaceFiles::rename(const std::string &from, const std::string &to) {
  std::string source = checked(from);
  std::string destination = checked(to);
  guarded([&] { WorkspaceDisk::rename(source, destination, ".kestro-rename-" + upperUUID()); });
}

void WorkspaceFiles::trash(const std::string &path) {
  std::string target = checked(path);
  if (PosixPathSyntax::isRoot(target)) {
    throw WorkspaceFailure(Code::invalid);
  }
  // Probed for its failure alone: a missing item is reported by the file call's own error before
  // the trasher runs. Links are not followed, so a link whose target is gone can still be moved to
  // the trash.
  guarded([&] { WorkspaceDisk::probe(target, false); });
  guarded([&] { trasher_(target); });
}

// Gives the same pair of time and size that `write` compares with `expect`.
WorkspaceFileStamp WorkspaceFiles::stamp(const std::string &path) const {
  std::string target = checked(path);
  auto probe = guarded([&] { return WorkspaceDisk::probe(target, true); });
  return {probe.mtimeMs, probe.size};
}

void WorkspaceFiles::systemTrash(const std::string &path) {
  FreedesktopTrash::moveToTrash(path, FreedesktopTrash::Settings::current());
}

// The settings are captured once and reused for later moves, whereas `systemTrash` asks for the
// current ones each time.
WorkspaceFiles::Trasher WorkspaceFiles::trashWith(FreedesktopTrash::Settings settings) {
  return [settings = std::move(settings)](const std::string &path) {
    FreedesktopTrash::moveToTrash(path, settings);
  };
}

// Refusals are sorted out here because the general mapping does not know their type and would make
// them a plain `failed`. Other errors leave the try block and are mapped from the same pointer.
WorkspaceFailure WorkspaceFiles::failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WorkspaceFailure &failure) {
    return failure;
  } catch (const WorkspaceDisk::Refusal &refusal) {
    using Reason = WorkspaceDisk::Refusal::Reason;
    switch (refusal.reason) {
    case Reason::notRegularFile:
      return WorkspaceFailure(Code::invalid, "not a regular file");
    case Reason::uploadGone:
      return WorkspaceFailure(Code::uploadGone);
    case Reason::noTrash:
      return WorkspaceFailure(Code::noTrash, "not recyclable");
    case Reason::invalid:
      return WorkspaceFailure(Code::invalid);
    }
  } catch (...) {
  }
  return WorkspaceFailureMapping::failure(error);
}

// Uses the order of `list`, but builds both keys anew for each call, so sorting a large listing
// with it costs far more than sorting ready-made keys.
bool WorkspaceFiles::displayOrder(const WorkspaceEntry &a, const WorkspaceEntry &b) {
  return comesFirst(a.kind == WorkspaceEntry::Kind::dir, nameKey(a.name),
                    b.kind == WorkspaceEntry::Kind::dir, nameKey(b.name));
}

} // namespace kestro
