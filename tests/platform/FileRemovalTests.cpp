// Removing the host's files without ever following a link: a whole tree (the data folders) and
// chosen files of one folder (the program folder).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/FileRemoval.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool present(const fs::path &path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> entriesOf(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileRemoval, RemovesATreeButNeverWhatItsLinksName) {
  TempDir dir("kestro-removal");
  // Outside the tree: a folder and a file that links inside it name.
  dir.write("outside/keep.txt", "mine");
  dir.write("outside/sub/deep.txt", "mine too");
  dir.write("tree/a.txt", "a");
  dir.write("tree/sub/b.txt", "b");
  dir.write("tree/sub/deeper/c.txt", "c");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "folder-link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");
  fs::create_symlink(dir / "nowhere", dir / "tree" / "dangling");
  fs::permissions(dir / "tree" / "sub" / "deeper", fs::perms::owner_all);

  EXPECT_TRUE(FileRemoval::removeTree(dir / "tree"));
  EXPECT_FALSE(present(dir / "tree"));
  EXPECT_EQ(testing::readFile(dir / "outside" / "keep.txt"), "mine");
  EXPECT_EQ(testing::readFile(dir / "outside" / "sub" / "deep.txt"), "mine too");

  // A tree that is itself a link: the link goes, the folder it names stays whole.
  fs::create_directory_symlink(dir / "outside", dir / "linked-tree");
  EXPECT_TRUE(FileRemoval::removeTree(dir / "linked-tree/"));
  EXPECT_FALSE(present(dir / "linked-tree"));
  EXPECT_EQ(entriesOf(dir / "outside"), (std::vector<std::string>{"keep.txt", "sub"}));

  // Nothing there: nothing to do. A single file goes as well.
  EXPECT_TRUE(FileRemoval::removeTree(dir / "missing"));
  EXPECT_TRUE(FileRemoval::removeTree(dir / "outside" / "keep.txt"));
  EXPECT_FALSE(present(dir / "outside" / "keep.txt"));
}

TEST(FileRemoval, RemovesChosenFilesAndTheFolderOnlyWhenItIsLeftEmpty) {
  TempDir dir("kestro-removal");
  const auto chosen = [](std::string_view name) { return name.starts_with("x"); };
  dir.write("outside/target", "mine");
  dir.write("folder/x1", "1");
  dir.write("folder/xdir/inner", "kept: folders are never chosen");
  dir.write("folder/y", "kept: not chosen");
  fs::create_symlink(dir / "outside" / "target", dir / "folder" / "x-link");

  EXPECT_FALSE(FileRemoval::removeFilesIn(dir / "folder", chosen));
  EXPECT_EQ(entriesOf(dir / "folder"), (std::vector<std::string>{"xdir", "y"}));
  EXPECT_EQ(testing::readFile(dir / "outside" / "target"), "mine");

  fs::remove_all(dir / "folder" / "xdir");
  fs::remove(dir / "folder" / "y");
  dir.write("folder/x2", "2");
  EXPECT_TRUE(FileRemoval::removeFilesIn(dir / "folder", chosen));
  EXPECT_FALSE(present(dir / "folder"));
  EXPECT_TRUE(FileRemoval::removeFilesIn(dir / "folder", chosen));

  // A folder that is a link is not entered.
  dir.write("real/x3", "3");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_FALSE(FileRemoval::removeFilesIn(dir / "linked", chosen));
  EXPECT_TRUE(present(dir / "real" / "x3"));
  EXPECT_TRUE(present(dir / "linked"));
}

} // namespace
} // namespace kestro
