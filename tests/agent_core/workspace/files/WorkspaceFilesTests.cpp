/*
 * Runs the workspace file operations directly on a temporary folder and checks results, failures
 * and the state of the disk afterwards. Most tests share a fixture whose trash callback refuses,
 * and turn a thrown failure into a value so that its code, detail and stamp can be compared.
 * Operations that write or move also look for leftover work files, because a refused or finished
 * operation must leave none. The large listing tests compare against an order worked out
 * independently in the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <vector>

#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Code = WorkspaceFailure::Code;
using testing::TempDir;

// The failure an operation throws; the test fails when it succeeds or throws something else.
template <typename F> WorkspaceFailure failureOf(F operation) {
  // Only the workspace failure type is caught. Another exception leaves this function and is
  // reported by the test framework.
  try {
    operation();
  } catch (const WorkspaceFailure &failure) {
    return failure;
  }
  ADD_FAILURE() << "no WorkspaceFailure";
  return WorkspaceFailure(Code::failed, "none");
}

// Keeps the listing's order, so comparing the result with a vector checks the sorting as well as
// the contents.
std::vector<std::string> names(const WorkspaceListing &listing) {
  std::vector<std::string> out;
  for (const auto &entry : listing.entries) {
    out.push_back(entry.name);
  }
  return out;
}

// Returns a reference into the listing passed in, so the listing must be a named object that
// outlives the use of the entry. A missing name throws, which ends the test instead of reading
// past the end.
const WorkspaceEntry &entryNamed(const WorkspaceListing &listing, const std::string &name) {
  auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                            [&](const WorkspaceEntry &entry) { return entry.name == name; });
  if (found == listing.entries.end()) {
    throw std::runtime_error("no entry " + name);
  }
  return *found;
}

// Finds work files by their ".kestro-" prefix. It looks at one folder without descending, so a
// test that writes into a subfolder has to check that folder separately.
std::vector<std::string> leftovers(const fs::path &folder) {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".kestro-")) {
      out.push_back(name);
    }
  }
  return out;
}

class WorkspaceFilesTest : public ::testing::Test {
protected:
  std::string path(const std::string &relative) const { return (dir / relative).string(); }

  TempDir dir{"kestro-ws-files"};
  // Trashing fails with noTrash unless a test builds its own object with another callback, so no
  // test can move something into a real trash by accident.
  WorkspaceFiles files{[](const std::string &) { throw WorkspaceFailure(Code::noTrash); }};
};

TEST_F(WorkspaceFilesTest, ListingPutsFoldersFirstAndOrdersNamesByLowerCaseThenAsTheyAre) {
  fs::create_directory(dir / "Zeta");
  for (const char *name : {"beta.txt", "alpha.txt", "Beta.txt"}) {
    dir.write(name, "x");
  }
  // "Beta.txt" and "beta.txt" are equal in lower case, so their own bytes decide and the capital B
  // (0x42) comes before b (0x62). "Zeta" leads in spite of its Z because it is a folder.
  auto listing = files.list(dir.path().string(), false);
  EXPECT_EQ(names(listing),
            (std::vector<std::string>{"Zeta", "alpha.txt", "Beta.txt", "beta.txt"}));
  EXPECT_EQ(listing.path, dir.path().string());
  // The field is optional and an uncut listing leaves it empty; an explicit false would fail this
  // check, since an optional is tested for holding a value.
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(entryNamed(listing, "alpha.txt").size, 1);
  EXPECT_EQ(entryNamed(listing, "Zeta").size, std::nullopt);
  EXPECT_FALSE(entryNamed(listing, "Zeta").hidden);

  // Canonically equivalent spellings compare equal: é precomposed and decomposed sort together.
  auto file = [](const char *name) {
    WorkspaceEntry entry;
    entry.name = name;
    entry.kind = WorkspaceEntry::Kind::file;
    return entry;
  };
  // False in both directions is how an ordering says that two items are equivalent. One direction
  // alone would still allow one spelling to sort before the other.
  EXPECT_FALSE(WorkspaceFiles::displayOrder(file("\xC3\xA9"), file("e\xCC\x81")));
  EXPECT_FALSE(WorkspaceFiles::displayOrder(file("e\xCC\x81"), file("\xC3\xA9")));
  // Lowering has to work beyond ASCII: É becomes é, so the letters after it, x and y, decide.
  EXPECT_TRUE(WorkspaceFiles::displayOrder(file("\xC3\x89x"), file("\xC3\xA9y")));
  EXPECT_TRUE(WorkspaceFiles::displayOrder(file("B"), file("b")));
}

TEST_F(WorkspaceFilesTest, ListingCutsAtFiveThousandInDisplayOrder) {
  // 4,998 files and 3 folders named to sort last by name: the cut keeps every folder.
  for (int i = 0; i < 4998; ++i) {
    std::ofstream(dir / ("f" + std::to_string(i)));
  }
  for (const char *folder : {"zz1", "zz2", "zz3"}) {
    fs::create_directory(dir / folder);
  }
  auto listing = files.list(dir.path().string(), false);
  // 4,998 + 3 makes 5,001 entries, one over the limit. Cutting in directory order or by name alone
  // could lose a folder; cutting in display order drops the last file.
  ASSERT_EQ(listing.entries.size(), 5000u);
  EXPECT_EQ(listing.truncated, true);
  EXPECT_EQ(listing.entries[0].name, "zz1");
  EXPECT_EQ(listing.entries[2].name, "zz3");
  EXPECT_EQ(listing.entries[3].kind, WorkspaceEntry::Kind::file);
}

// A folder of 50,000 files, with folders and a link to a folder named to sort late and hidden
// names among them: the cut made before the entries are probed keeps exactly the first 5,000 of
// the whole folder's order, and says it cut only when something visible was left out.
TEST_F(WorkspaceFilesTest, ListingAFolderOfFiftyThousandKeepsTheFirstFiveThousandOfItsOrder) {
  // A separate model of the display order, so the listing is not checked against its own
  // comparison. Plain byte lowering is enough because the names made here are ASCII.
  struct Expected {
    bool directory;
    std::string lower;
    std::string name;
    bool operator<(const Expected &other) const {
      // When exactly one of the two is a folder, that one comes first; the names are compared only
      // between items of the same group.
      if (directory != other.directory) {
        return directory;
      }
      return std::tie(lower, name) < std::tie(other.lower, other.name);
    }
  };
  std::vector<Expected> expected;
  auto lowered = [](std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
  };
  // Names whose order differs from the order they are made in, in both cases.
  for (int i = 0; i < 50'000; ++i) {
    // 7919 has no factor in common with 50,000, so each i gives a different number and no file is
    // made twice: 0 gives 0, 1 gives 7919, 3 gives 23,757. The largest product is about 396
    // million, which still fits an int.
    const int scrambled = (i * 7919) % 50'000;
    std::string name = (i % 3 == 0 ? "F" : "f") + std::to_string(scrambled) + ".txt";
    std::ofstream(dir / name);
    expected.push_back({false, lowered(name), name});
  }
  for (const char *folder : {"zz-folder", "Mid-folder"}) {
    fs::create_directory(dir / folder);
    expected.push_back({true, lowered(folder), folder});
  }
  // A link to a folder sorts among the folders, so the target has to be looked up before the cut;
  // otherwise "zzz-link" would fall behind the files and be lost.
  fs::create_directory_symlink(dir / "zz-folder", dir / "zzz-link");
  expected.push_back({true, "zzz-link", "zzz-link"});
  // A link without a target sorts among the files. Its name puts it first there, at index 3 after
  // the two folders and the folder link.
  fs::create_symlink(dir / "missing", dir / "a-dangling");
  expected.push_back({false, "a-dangling", "a-dangling"});
  // Left out of the expected list on purpose: hidden names must not take up places in a listing
  // that does not show them.
  for (int i = 0; i < 10; ++i) {
    std::ofstream(dir / (".hidden" + std::to_string(i)));
  }
  std::sort(expected.begin(), expected.end());

  auto listing = files.list(dir.path().string(), false);
  ASSERT_EQ(listing.entries.size(), 5000u);
  EXPECT_EQ(listing.truncated, true);
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 5000; ++i) {
    first.push_back(expected[i].name);
  }
  EXPECT_EQ(names(listing), first);
  EXPECT_EQ(entryNamed(listing, "zzz-link").kind, WorkspaceEntry::Kind::dir);
  EXPECT_TRUE(entryNamed(listing, "zzz-link").link);
  EXPECT_EQ(entryNamed(listing, "a-dangling").kind, WorkspaceEntry::Kind::other);
  // Index 4 is the first ordinary file, "F0.txt", after three folder-like entries and the dangling
  // link. It is empty, so its size is 0 and not absent.
  EXPECT_EQ(entryNamed(listing, expected[4].name).kind, WorkspaceEntry::Kind::file);
  EXPECT_EQ(entryNamed(listing, expected[4].name).size, 0);

  // Exactly 5,000 visible entries are listed whole, however many hidden ones there are; one more
  // is a cut.
  for (std::size_t i = 5000; i < expected.size(); ++i) {
    fs::remove(dir / expected[i].name);
  }
  auto whole = files.list(dir.path().string(), false);
  EXPECT_EQ(names(whole), first);
  EXPECT_EQ(whole.truncated, std::nullopt);
  // With hidden names shown, the same folder counts 5,010 entries and is cut again.
  EXPECT_EQ(files.list(dir.path().string(), true).truncated, true);
  std::ofstream(dir / "one-more");
  EXPECT_EQ(files.list(dir.path().string(), false).truncated, true);
}

TEST_F(WorkspaceFilesTest, ListingMarksHiddenLinksSpecialFilesAndUndecodableNames) {
  dir.write(".env", "secret");
  dir.write("target.txt", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "target.txt", dir / "to-file");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // The byte 0xFF cannot occur in UTF-8, so this name has no valid decoding, although the file
  // system accepts it.
  dir.write("bad\xFFname", "x");

  auto plain = files.list(dir.path().string(), false);
  EXPECT_THAT(names(plain), ::testing::Not(::testing::Contains(".env")));
  for (const auto &entry : plain.entries) {
    EXPECT_FALSE(entry.hidden) << entry.name;
  }
  auto all = files.list(dir.path().string(), true);
  EXPECT_EQ(entryNamed(all, ".env").hidden, true);

  const auto &toFile = entryNamed(all, "to-file");
  EXPECT_EQ(toFile.kind, WorkspaceEntry::Kind::file);
  EXPECT_EQ(toFile.link, true);
  // Five bytes is the length of the target's content, so size and kind describe the target while
  // the link flag describes the entry itself.
  EXPECT_EQ(toFile.size, 5);
  const auto &toFolder = entryNamed(all, "to-folder");
  EXPECT_EQ(toFolder.kind, WorkspaceEntry::Kind::dir);
  EXPECT_EQ(toFolder.link, true);
  const auto &dangling = entryNamed(all, "dangling");
  EXPECT_EQ(dangling.kind, WorkspaceEntry::Kind::other);
  EXPECT_EQ(dangling.link, true);
  // There is no target to measure, so the size stays absent instead of being reported as zero.
  EXPECT_EQ(dangling.size, std::nullopt);
  EXPECT_NE(dangling.mtimeMs, 0); // the link's own time
  const auto &pipe = entryNamed(all, "pipe");
  EXPECT_EQ(pipe.kind, WorkspaceEntry::Kind::other);
  EXPECT_EQ(pipe.size, std::nullopt);
  EXPECT_FALSE(pipe.link);
  // The bad byte appears as U+FFFD, encoded EF BF BD. The shown name is therefore no longer the
  // name on disk and cannot be used to open the file.
  const auto &bad = entryNamed(all, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(bad.kind, WorkspaceEntry::Kind::other);
  EXPECT_EQ(bad.undecodable, true);
  // The file exists and has a time, yet the entry carries zero: an undecodable name is listed
  // without details.
  EXPECT_EQ(bad.mtimeMs, 0);
  EXPECT_FALSE(entryNamed(all, "target.txt").undecodable);
}

// A name with control characters (a line feed, an escape) is one no path from the phone may
// hold: the listing marks it as one that cannot be opened, as it does a name that is not UTF-8,
// rather than offer it and then refuse it.
TEST_F(WorkspaceFilesTest, ANameWithControlCharactersIsListedAsOneThatCannotBeOpened) {
  for (const std::string name : {"a\nb.txt", "esc\x1b[2J.txt", "tab\tand\rcr", "del\x7f"}) {
    SCOPED_TRACE(name);
    dir.write(name, "content");
    const auto listing = files.list(dir.path().string(), true);
    // Found under its exact name: control characters are valid UTF-8, so the name is passed on
    // unchanged and only marked.
    const auto &entry = entryNamed(listing, name);
    EXPECT_EQ(entry.kind, WorkspaceEntry::Kind::other);
    EXPECT_EQ(entry.undecodable, true);
    // The file was really created, so invalid comes from refusing the path and not from a failed
    // lookup, which would be notFound.
    EXPECT_EQ(failureOf([&] { files.openForReading(path(name)); }).code, Code::invalid);
  }
  dir.write("plain.txt", "content");
  const auto listing = files.list(dir.path().string(), true);
  EXPECT_FALSE(entryNamed(listing, "plain.txt").undecodable);
  EXPECT_EQ(files.openForReading(path("plain.txt")).header.size, 7);
}

TEST_F(WorkspaceFilesTest, ListingTheEmptyPathListsTheRootAndAFileIsNotAFolder) {
  // The answer names the folder that was listed, "/", and not the empty path that was asked for.
  auto root = files.list("", false);
  EXPECT_EQ(root.path, "/");
  EXPECT_THAT(names(root), ::testing::Contains("tmp"));
  dir.write("file", "x");
  EXPECT_EQ(failureOf([&] { files.list(path("file"), false); }).code, Code::notDirectory);
  EXPECT_EQ(failureOf([&] { files.list(path("missing"), false); }).code, Code::notFound);
  // A relative path is refused outright; it is not resolved against the working directory of the
  // process.
  EXPECT_EQ(failureOf([&] { files.list("relative", false); }).code, Code::invalid);
}

TEST_F(WorkspaceFilesTest, ReadingOpensRegularFilesOnlyAndAFifoAnswersAtOnce) {
  std::string content(614'400, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7);
  }
  dir.write("data.json", content);
  auto opened = files.openForReading(path("data.json"));
  EXPECT_EQ(opened.header.size, 614'400);
  EXPECT_EQ(opened.header.contentType, "application/json; charset=utf-8");
  std::string read;
  std::vector<std::size_t> chunks;
  // The end of the file shows as an empty optional, which ends the loop. Two full chunks make
  // 524,288 bytes and the third carries the remaining 90,112.
  while (auto chunk = opened.handle->read(262'144)) {
    chunks.push_back(chunk->size());
    read.append(chunk->begin(), chunk->end());
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{262'144, 262'144, 90'112}));
  EXPECT_EQ(read, content);
  opened.handle->close();
  // Reading a closed handle must fail loudly; an empty result would look like a normal end of
  // file.
  EXPECT_EQ(failureOf([&] { opened.handle->read(10); }).code, Code::failed);

  // This pipe has no writer, so an ordinary blocking open for reading would wait forever. A
  // regression here shows as a hanging test, not as a failed expectation.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  for (const char *name : {"pipe", "folder"}) {
    auto failure = failureOf([&] { files.openForReading(path(name)); });
    EXPECT_EQ(failure, WorkspaceFailure(Code::invalid, "not a regular file")) << name;
  }
  EXPECT_EQ(failureOf([&] { files.openForReading(path("missing")); }).code, Code::notFound);
}

TEST_F(WorkspaceFilesTest, WritingReplacesKeepingModeAndChecksTheExpectedStamp) {
  auto script = dir.write("run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(script, fs::perms(0755));
  auto before = files.stamp(script.string());
  // Passes the stamp taken just before, so the check of the expected stamp is seen to let a
  // matching file through.
  auto after = files.write(script.string(), "#!/bin/sh\necho new\n", before);
  EXPECT_EQ(testing::readFile(script), "#!/bin/sh\necho new\n");
  // The new content keeps the script executable; a replacement made with default permissions would
  // lose the 0755.
  EXPECT_EQ(fs::status(script).permissions(), fs::perms(0755));
  EXPECT_EQ(after, files.stamp(script.string()));
  // Ten bytes for the first line and nine for the second, line feeds included.
  EXPECT_EQ(after.size, 19);

  // Where this user may set it, the owner stays too.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
    files.write(script.string(), "#!/bin/sh\necho new\n", std::nullopt);
    struct stat owned {};
    ASSERT_EQ(::stat(script.c_str(), &owned), 0);
    EXPECT_EQ(owned.st_uid, 65534u);
    EXPECT_EQ(owned.st_gid, 65534u);
    // The mask removes the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(owned.st_mode & 07777, 0755u);
    // The extra write and chown changed the file, so the stamp is taken again; the conflict below
    // has to report the current one.
    after = files.stamp(script.string());
  }

  // A stale stamp: conflict with the current one, nothing written, nothing left behind.
  auto stale = WorkspaceFileStamp{after.mtimeMs - 5000, after.size};
  auto conflict = failureOf([&] { files.write(script.string(), "lost", stale); });
  EXPECT_EQ(conflict, WorkspaceFailure(Code::conflict, std::nullopt, after));
  EXPECT_EQ(testing::readFile(script), "#!/bin/sh\necho new\n");

  // Expected but gone.
  EXPECT_EQ(failureOf([&] { files.write(path("gone.txt"), "x", after); }).code, Code::notFound);
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
}

TEST_F(WorkspaceFilesTest, WritingNewFilesLinksLimitsAndThingsThatAreNotFiles) {
  // Exactly the limit is accepted; one byte more is refused before the disk is touched.
  std::string limit(1'000'000, 'a');
  EXPECT_EQ(files.write(path("big.txt"), limit, std::nullopt).size, 1'000'000);
  EXPECT_EQ(failureOf([&] { files.write(path("bigger.txt"), limit + "a", std::nullopt); }).code,
            Code::tooLarge);
  // Had the size been checked after opening, an empty or partial file could remain here.
  EXPECT_FALSE(fs::exists(dir / "bigger.txt"));
  auto created = fs::status(dir / "big.txt").permissions();
  EXPECT_EQ(created & fs::perms::others_write, fs::perms::none); // the umask applies

  // Through a link: the target changes, the link stays a link.
  fs::create_directory(dir / "real");
  dir.write("real/notes.md", "old");
  fs::create_symlink(dir / "real/notes.md", dir / "notes.md");
  files.write(path("notes.md"), "new", std::nullopt);
  // Replacing the path as given would turn the link into a regular file and leave the old text in
  // the target.
  EXPECT_TRUE(fs::is_symlink(dir / "notes.md"));
  EXPECT_EQ(testing::readFile(dir / "real/notes.md"), "new");

  // A FIFO is refused like a folder, at once; a missing folder is notFound.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // As with reading, opening a pipe that has no reader could block, so the kind has to be settled
  // without waiting.
  for (const char *name : {"pipe", "real"}) {
    EXPECT_EQ(failureOf([&] { files.write(path(name), "x", std::nullopt); }),
              WorkspaceFailure(Code::invalid, "not a regular file"))
        << name;
  }
  EXPECT_EQ(failureOf([&] { files.write(path("nowhere/x.txt"), "x", std::nullopt); }).code,
            Code::notFound);
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());
  // The write through the link changed a file in this folder, so it is searched as well.
  EXPECT_THAT(leftovers(dir / "real"), ::testing::IsEmpty());
}

TEST_F(WorkspaceFilesTest, FoldersAndEmptyFilesAreCreatedOnlyWhereNothingIs) {
  files.makeDirectory(path("new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(failureOf([&] { files.makeDirectory(path("new")); }).code, Code::exists);
  // The parent "a" does not exist and is not created along the way.
  EXPECT_EQ(failureOf([&] { files.makeDirectory(path("a/b")); }).code, Code::notFound);
  files.createFile(path("new/empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "new/empty.txt"), 0u);
  // Creating is exclusive: an existing file is refused even when it is empty and nothing would be
  // lost.
  EXPECT_EQ(failureOf([&] { files.createFile(path("new/empty.txt")); }).code, Code::exists);
}

TEST_F(WorkspaceFilesTest, RenamingMovesTheItemItselfAndNeverReplaces) {
  dir.write("a.txt", "a");
  dir.write("b.txt", "b");
  fs::create_directory(dir / "sub");
  files.rename(path("a.txt"), path("sub/moved.txt"));
  EXPECT_EQ(testing::readFile(dir / "sub/moved.txt"), "a");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  EXPECT_EQ(failureOf([&] { files.rename(path("b.txt"), path("sub/moved.txt")); }).code,
            Code::exists);
  // The refusal must come before any change, so the occupied target still holds its first content.
  EXPECT_EQ(testing::readFile(dir / "sub/moved.txt"), "a");

  // A link is renamed itself, not its target.
  fs::create_symlink(dir / "b.txt", dir / "link");
  files.rename(path("link"), path("link2"));
  EXPECT_TRUE(fs::is_symlink(dir / "link2"));
  EXPECT_EQ(testing::readFile(dir / "b.txt"), "b");

  // Another name of the same file (a hard link) is the same item but a different name: the
  // move through the intermediate name cannot take it either, and both names stay.
  fs::create_hard_link(dir / "b.txt", dir / "b-too.txt");
  // A plain POSIX rename between two links to one file reports success and does nothing, so its
  // result alone could not give the caller this refusal.
  EXPECT_EQ(failureOf([&] { files.rename(path("b.txt"), path("b-too.txt")); }).code, Code::exists);
  EXPECT_EQ(testing::readFile(dir / "b.txt"), "b");
  EXPECT_EQ(testing::readFile(dir / "b-too.txt"), "b");
  // A refused move through an intermediate name has to put the item back, or it would be stranded
  // under a ".kestro-" name.
  EXPECT_THAT(leftovers(dir.path()), ::testing::IsEmpty());

  EXPECT_EQ(failureOf([&] { files.rename(path("missing"), path("x")); }).code, Code::notFound);
  EXPECT_EQ(failureOf([&] { files.rename("rel", path("x")); }).code, Code::invalid);
}

TEST_F(WorkspaceFilesTest, RenamingOntoAnotherFileSystemIsCrossDevice) {
  dir.write("c.txt", "c");
  // Relies on /dev/shm being a different file system from the temporary folder. The process id
  // keeps test runs at the same time from meeting on one name.
  auto shm = "/dev/shm/kestro-ws-" + std::to_string(::getpid()) + ".txt";
  auto failure = failureOf([&] { files.rename(path("c.txt"), shm); });
  EXPECT_EQ(failure, WorkspaceFailure(Code::invalid, "cross-device"));
  // The move is not replaced by a copy and delete: the source stays and nothing appears at the
  // target.
  EXPECT_TRUE(fs::exists(dir / "c.txt"));
  EXPECT_FALSE(fs::exists(shm));
}

TEST_F(WorkspaceFilesTest, TrashRefusesTheRootAndMissingItemsAndPassesTrasherFailures) {
  std::vector<std::string> trashed;
  // The callback only records what it is given, so the test sees exactly which path is handed
  // over. The vector stands above it because it is captured by reference.
  WorkspaceFiles recording([&](const std::string &p) { trashed.push_back(p); });
  EXPECT_EQ(failureOf([&] { recording.trash("/"); }).code, Code::invalid);
  EXPECT_EQ(failureOf([&] { recording.trash(path("missing")); }).code, Code::notFound);
  fs::create_symlink(dir / "missing", dir / "dangling");
  // With the slash left on, the system would follow the link and find nothing. The path is handed
  // over without it, and the link itself counts as existing though its target is missing.
  recording.trash(path("dangling") + "/");
  // A single element also shows that the two refused calls never reached the callback.
  EXPECT_EQ(trashed, std::vector<std::string>{path("dangling")});
  dir.write("x", "x");
  EXPECT_EQ(failureOf([&] { files.trash(path("x")); }).code, Code::noTrash);
}

TEST(WorkspaceFilesFailures, RefusalsAndSystemErrorsBecomeOneWorkspaceFailure) {
  using Reason = WorkspaceDisk::Refusal::Reason;
  // Errors are held as exception pointers so that unrelated types fit in one table and reach the
  // mapping with their real type.
  struct Case {
    std::exception_ptr error;
    WorkspaceFailure failure;
  } cases[] = {
      {std::make_exception_ptr(WorkspaceDisk::Refusal(Reason::notRegularFile, "x")),
       WorkspaceFailure(Code::invalid, "not a regular file")},
      {std::make_exception_ptr(WorkspaceDisk::Refusal(Reason::uploadGone, "x")),
       WorkspaceFailure(Code::uploadGone)},
      {std::make_exception_ptr(WorkspaceDisk::Refusal(Reason::noTrash, "x")),
       WorkspaceFailure(Code::noTrash, "not recyclable")},
      {std::make_exception_ptr(System::Failure("rename", EXDEV)),
       WorkspaceFailure(Code::invalid, "cross-device")},
      {std::make_exception_ptr(WorkspaceFailure(Code::conflict, "d", WorkspaceFileStamp{1, 2})),
       WorkspaceFailure(Code::conflict, "d", WorkspaceFileStamp{1, 2})},
  };
  for (const auto &c : cases) {
    // Prints the expected failure's text, which identifies the case in a loop that shares one
    // line.
    EXPECT_EQ(WorkspaceFiles::failure(c.error), c.failure) << c.failure.what();
  }
}

} // namespace
} // namespace kestro
