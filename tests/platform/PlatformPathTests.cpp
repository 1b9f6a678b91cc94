/*
 * Checks the path helpers, nearly all of them on plain strings that need not exist on disk.
 * Comparison is case-sensitive and ignores trailing slashes, and containment is decided by whole
 * components. Only the executable search needs real files, which it finds in a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/PlatformPath.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

TEST(PlatformPath, NormalisesAndComparesExactly) {
  EXPECT_EQ(PlatformPath::normalized("/a/b//"), "/a/b");
  EXPECT_EQ(PlatformPath::normalized("///"), "/");
  // A relative path comes back untouched, even with its trailing slash.
  EXPECT_EQ(PlatformPath::canonical("rel/x/"), "rel/x/");
  EXPECT_TRUE(PlatformPath::same("/work/app/", "/work/app"));
  EXPECT_FALSE(PlatformPath::same("/Work/app", "/work/app"));
  EXPECT_TRUE(PlatformPath::isAbsolute("/x"));
  EXPECT_FALSE(PlatformPath::isAbsolute("x/y"));
  EXPECT_TRUE(PlatformPath::isRoot("//"));
  EXPECT_FALSE(PlatformPath::isRoot("/x"));
}

TEST(PlatformPath, ContainmentIsOnComponentBoundaries) {
  EXPECT_EQ(PlatformPath::relativePath("/work/app/src/", "/work"), "app/src");
  // The root already ends in the separator, so no further slash can be expected after it.
  EXPECT_EQ(PlatformPath::relativePath("/x", "/"), "x");
  // A folder does not contain itself: the result is nothing, not an empty path.
  EXPECT_EQ(PlatformPath::relativePath("/work", "/work/"), std::nullopt);
  // The text "/work" is a prefix here, but the next character is "h" and not a slash.
  EXPECT_EQ(PlatformPath::relativePath("/workshop", "/work"), std::nullopt);
  EXPECT_EQ(PlatformPath::relativePath("/Work/x", "/work"), std::nullopt);
  EXPECT_EQ(PlatformPath::components("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(PlatformPath::join("/a/", "b"), "/a/b");
}

TEST(PlatformPath, SearchPathUsesTheExactName) {
  Environment environment{{"Path", "/other"}};
  EXPECT_EQ(PlatformPath::searchPath(environment), std::nullopt);
  PlatformPath::setSearchPath("/a:/b", environment);
  EXPECT_EQ(environment.at("PATH"), "/a:/b");
  EXPECT_EQ(environment.at("Path"), "/other");
  // Empty entries are dropped; a shell would read them as the current folder.
  EXPECT_EQ(PlatformPath::splitSearchPath("/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(PlatformPath::joinSearchPath({"/a", "/b"}), "/a:/b");
}

TEST(PlatformPath, FindsTheFirstExecutableFileOnDisk) {
  testing::TempDir dir;
  auto plain = dir.write("one/tool", "#!/bin/sh\n");
  auto runnable = dir.write("two/tool", "#!/bin/sh\n");
  fs::permissions(runnable, fs::perms::owner_all);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // A folder named like the tool, searched first: its execute bits must not make it a match.
  fs::create_directories(dir / "zero" / "tool");
  fs::create_directories(dir / "three");
  fs::create_symlink(runnable, dir / "three" / "linked");

  std::vector<std::string> folders{(dir / "zero").string(), (dir / "one").string(),
                                   (dir / "two").string(), (dir / "three").string()};
  // "zero" holds a folder and "one" a file without execute permission, so the third entry wins.
  EXPECT_EQ(PlatformPath::findExecutable("tool", folders), (dir / "two" / "tool").string());
  // The answer is the path of the link, not of the file it leads to.
  EXPECT_EQ(PlatformPath::findExecutable("linked", folders), (dir / "three" / "linked").string());
  EXPECT_EQ(PlatformPath::findExecutable("absent", folders), std::nullopt);
  EXPECT_EQ(PlatformPath::findExecutable("", folders), std::nullopt);
}

} // namespace
} // namespace kestro
