/*
 * Pins down how Windows paths are handled as text: normalising, comparing, splitting and joining,
 * then the search path in an environment and the lookup of programs along it. The lookup asks a
 * made-up disk through callbacks, so no Windows file system is needed.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/WindowsPath.hpp"

namespace kestro {
namespace {

TEST(WindowsPath, NormalisesSeparatorsAndTrailingBackslashes) {
  struct Case {
    const char *path, *normal;
  } cases[] = {
      {"C:/", "C:\\"},          {"C:\\\\", "C:\\"},      {"ab\\", "ab\\"},
      {"D:\\dir\\", "D:\\dir"}, {"D:/dir//", "D:\\dir"}, {"\\\\srv\\share\\", "\\\\srv\\share"},
  };
  // A drive root keeps its backslash, since "C:" alone means the current folder on that drive. The
  // relative "ab\" keeps its own too, while "D:\dir\" loses it.
  for (const auto &c : cases) {
    EXPECT_EQ(WindowsPath::normalized(c.path), c.normal) << c.path;
  }
  // Canonical form also capitalises the drive letter. A path that is not absolute comes back
  // untouched, slashes included.
  EXPECT_EQ(WindowsPath::canonical("c:/Users/x/"), "C:\\Users\\x");
  EXPECT_EQ(WindowsPath::canonical("relative/x/"), "relative/x/");
}

TEST(WindowsPath, AbsolutePaths) {
  for (const char *path : {"C:\\x", "c:/x", "//server/share", "\\\\server"}) {
    EXPECT_TRUE(WindowsPath::isAbsolute(path)) << path;
  }
  // "C:" and "C:file" depend on the drive's current folder and "\x" on the current drive, so none
  // of them is absolute; "1:" is no drive letter.
  for (const char *path : {"C:", "C:file", "1:\\x", "x\\y", "\\x", ""}) {
    EXPECT_FALSE(WindowsPath::isAbsolute(path)) << path;
  }
}

TEST(WindowsPath, SamenessAndContainmentIgnoreCaseOnComponentBoundaries) {
  EXPECT_TRUE(WindowsPath::same("C:\\A\\", "c:/a"));
  EXPECT_TRUE(WindowsPath::same("C:\\Überall", "c:\\üBERALL"));
  EXPECT_FALSE(WindowsPath::same("C:\\a", "C:\\ab"));

  // The match ignores case, but the result keeps the spelling of the first path, with backslashes.
  EXPECT_EQ(WindowsPath::relativePath("c:/work/app/src", "C:\\Work"), "app\\src");
  EXPECT_EQ(WindowsPath::relativePath("C:\\x", "C:\\"), "x");
  // A folder is not inside itself, so equal paths give no result instead of an empty one.
  // "C:\Workshop" begins with the text "C:\Work" but not at a component boundary.
  EXPECT_EQ(WindowsPath::relativePath("C:\\Work", "C:\\Work"), std::nullopt);
  EXPECT_EQ(WindowsPath::relativePath("C:\\Workshop", "C:\\Work"), std::nullopt);
  EXPECT_FALSE(WindowsPath::isInside("C:\\a", "C:\\a\\"));
  EXPECT_TRUE(WindowsPath::isInside("C:\\a\\b", "C:\\a"));
  EXPECT_FALSE(WindowsPath::isInside("C:\\ab", "C:\\a"));
  EXPECT_TRUE(WindowsPath::isInside("C:\\Ärger\\b", "c:\\ärger"));
}

TEST(WindowsPath, Roots) {
  // "C:" counts as a root here although it is not absolute. A server counts with or without a
  // share; one more component ends that.
  for (const char *path : {"C:", "C:\\", "c:/", "\\\\server", "\\\\server\\share\\"}) {
    EXPECT_TRUE(WindowsPath::isRoot(path)) << path;
  }
  for (const char *path : {"C:\\x", "\\\\server\\share\\x", "x", ""}) {
    EXPECT_FALSE(WindowsPath::isRoot(path)) << path;
  }
}

TEST(WindowsPath, ComponentsAndJoin) {
  EXPECT_EQ(WindowsPath::components("C:\\a//b\\"), (std::vector<std::string>{"C:", "a", "b"}));
  EXPECT_EQ(WindowsPath::join("C:\\a\\", "b/c"), "C:\\a\\b\\c");
  // A base that already ends in a backslash gets no further separator, and its own doubled one is
  // not tidied up.
  EXPECT_EQ(WindowsPath::join("C:\\a\\\\", "b"), "C:\\a\\\\b");
}

TEST(WindowsPath, SearchPathKeyIgnoresCaseAndEndsSingle) {
  Environment both{{"PATH", "x"}, {"Path", "y"}, {"Other", "z"}};
  WindowsPath::setSearchPath("C:\\new", both);
  int keys = 0;
  for (const auto &[name, value] : both) {
    // Either spelling may survive; what matters is that exactly one key is left and that it holds
    // the new value.
    if (name == "PATH" || name == "Path") {
      ++keys;
      EXPECT_EQ(value, "C:\\new");
    }
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(both.at("Other"), "z");

  Environment none{{"Other", "z"}};
  EXPECT_EQ(WindowsPath::searchPath(none), std::nullopt);
  WindowsPath::setSearchPath("C:\\new", none);
  // With no such key present, a new one is written as "Path".
  EXPECT_EQ(none.at("Path"), "C:\\new");

  EXPECT_EQ(WindowsPath::searchPath(Environment{{"pAtH", "v"}}), "v");
  // Empty pieces between or after semicolons are dropped.
  EXPECT_EQ(WindowsPath::splitSearchPath("C:\\a;;C:\\b;"),
            (std::vector<std::string>{"C:\\a", "C:\\b"}));
  EXPECT_EQ(WindowsPath::joinSearchPath({"a", "b"}), "a;b");
}

// A made-up Windows disk: files and folders by exact path.
FileSystemAccess fakeDisk(std::set<std::string> files, std::set<std::string> folders = {}) {
  return FileSystemAccess{[files, folders](const std::string &path) {
                            if (files.count(path)) {
                              return EntryKind::file;
                            }
                            return folders.count(path) ? EntryKind::directory : EntryKind::none;
                          },
                          [](const std::string &) { return true; }};
}

TEST(WindowsPath, ExecutableSearchPrefersFolderOrderOverExtensionOrder) {
  EXPECT_EQ(WindowsPath::executableFileNames("node"),
            (std::vector<std::string>{"node.exe", "node.cmd", "node.bat", "node"}));
  // A name that already has its extension is tried only as it stands.
  EXPECT_EQ(WindowsPath::executableFileNames("codex.exe"), (std::vector<std::string>{"codex.exe"}));

  auto disk = fakeDisk({"C:\\one\\node.cmd", "C:\\two\\node.exe", "C:\\two\\node.cmd",
                        "C:\\one\\tool.ps1", "C:\\one\\claude", "C:\\two\\run.COM"},
                       {"C:\\one\\claude.exe"});
  // The trailing backslash on the second folder is deliberate: a doubled separator would miss the
  // exact names on the made-up disk.
  std::vector<std::string> folders{"C:\\one", "C:\\two\\"};
  // Every name is tried in one folder before the next, so node.cmd in the first beats node.exe in
  // the second. Within a single folder .exe comes first.
  EXPECT_EQ(WindowsPath::findExecutable("node", folders, disk), "C:\\one\\node.cmd");
  EXPECT_EQ(WindowsPath::findExecutable("node", {"C:\\two"}, disk), "C:\\two\\node.exe");
  EXPECT_EQ(WindowsPath::findExecutable("tool.ps1", folders, disk), std::nullopt);
  // In "C:\one" claude.exe is a folder and the file "claude" has no extension; neither counts as a
  // program.
  EXPECT_EQ(WindowsPath::findExecutable("claude", folders, disk), std::nullopt);
  EXPECT_EQ(WindowsPath::findExecutable("run.COM", folders, disk), "C:\\two\\run.COM");
  // .COM is accepted when it is written out but is not among the endings tried for a bare name.
  EXPECT_EQ(WindowsPath::findExecutable("run", folders, disk), std::nullopt);
}

} // namespace
} // namespace kestro
