// What uninstalling takes away from the user's command folder and the program folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ProgramFolder.hpp"
#include "host_kit/install/UserPath.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(UserPath, TellsWhichLinksPointIntoTheProgramFolder) {
  const fs::path bin = "/home/u/.local/bin";
  const fs::path programs = "/home/u/.local/lib/kestro";
  struct Case {
    std::string target;
    bool into;
  };
  const std::vector<Case> cases = {
      {"/home/u/.local/lib/kestro/kestro", true},
      {"/home/u/.local/lib/kestro/kestrow", true},
      {"../lib/kestro/kestro", true},
      {"./../lib/./kestro//kestro", true},
      {"/home/u/.local/lib/kestro", true},
      {"/home/u/.local/lib/kestro/", true},
      {"/home/u/.local/lib/kestro/sub/kestro", false}, // only entries directly in the folder
      {"/home/u/.local/lib/kestro-old/kestro", false}, // a sibling with a longer name
      {"/home/u/.local/lib/Kestro/kestro", false},     // letter case matters here
      {"/home/u/.local/lib", false},
      {"kestro", false}, // beside the link itself
      {"/usr/bin/kestro", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(UserPath::pointsInto(c.target, bin, programs), c.into) << c.target;
  }
  EXPECT_EQ(UserPath::commandFolder("/home/u"), bin);
}

TEST(UserPath, RemovesOnlyTheLinksIntoTheProgramFolder) {
  TempDir dir("kestro-user-path");
  const fs::path bin = dir / "home" / ".local" / "bin";
  const fs::path programs = dir / "home" / ".local" / "lib" / "kestro";
  dir.write("home/.local/lib/kestro/kestro", "program");
  dir.write("home/.local/bin/tool", "the user's own program");
  fs::create_symlink("../lib/kestro/kestro", bin / "kestro");
  fs::create_symlink(programs / "kestrow", bin / "kestrow"); // dangling: still ours
  fs::create_symlink("/usr/bin/env", bin / "env");

  EXPECT_TRUE(UserPath::remove(bin, programs));
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(bin)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"env", "tool"}));
  EXPECT_EQ(testing::readFile(programs / "kestro"), "program");

  // Nothing more of ours, or no command folder at all: nothing removed.
  EXPECT_FALSE(UserPath::remove(bin, programs));
  EXPECT_FALSE(UserPath::remove(dir / "missing", programs));
}

TEST(ProgramFolder, DeletesTheInstalledFilesOnly) {
  struct Case {
    std::string name;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"kestro", true},
      {"kestrow", true},
      {"libkestro.so", true},
      {"libicu.so.72", true},
      {"libssl.so.3.0.11", true},
      {"kestro.0A1B2C3D.old", true},
      {"kestrow.deadbeef.old", true},
      {"Kestro", false},
      {"kestro.sh", false},
      {"notes.so.txt", false},
      {"lib.so.", false},
      {".so", false},
      {"settings.old", false},
      {"kestro.1234.old", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ProgramFolder::isInstalledFile(c.name), c.installed) << c.name;
  }
}

std::vector<std::string> namesIn(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An update killed while it unpacked (Ctrl-C) leaves its staging folder with a whole release in
// it. The next daemon start clears it away, and so does uninstalling, together with an old copy
// that is a folder; the user's own folders stay.
TEST(ProgramFolder, AKilledUpdatesStagingFolderDoesNotOutliveTheNextStartOrTheUninstall) {
  TempDir dir("kestro-program-folder");
  const fs::path programs = dir / "kestro";
  const std::string staging = OldCopies::stagingName();
  EXPECT_TRUE(OldCopies::isStagingName(staging));
  for (const char *other : {".kestro-update-", ".kestro-update-notes",
                            ".kestro-update-0A1B2C3D-0A1B-0A1B-0A1B-0A1B2C3D4E5",
                            "kestro-update-0A1B2C3D-0A1B-0A1B-0A1B-0A1B2C3D4E5F"}) {
    EXPECT_FALSE(OldCopies::isStagingName(other)) << other;
  }
  dir.write("kestro/kestro", "program");
  dir.write("kestro/" + staging + "/kestro.tar.gz", "archive");
  dir.write("kestro/" + staging + "/kestro", "new program");
  OldCopies::removeIn(programs);
  EXPECT_EQ(namesIn(programs), (std::vector<std::string>{"kestro"}));

  dir.write("kestro/" + OldCopies::stagingName() + "/kestro", "new program");
  dir.write("kestro/share.0A1B2C3D.old/data", "old data");
  dir.write("kestro/share", "new data");
  dir.write("kestro/mine/notes", "the user's own");
  EXPECT_FALSE(ProgramFolder::remove(programs));
  EXPECT_EQ(namesIn(programs), (std::vector<std::string>{"mine", "share"}));
  fs::remove_all(programs / "mine");
  fs::remove(programs / "share");
  dir.write("kestro/" + OldCopies::stagingName() + "/kestro", "new program");
  EXPECT_TRUE(ProgramFolder::remove(programs));
  EXPECT_FALSE(fs::exists(programs));
}

} // namespace
} // namespace kestro
