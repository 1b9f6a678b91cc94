/*
 * Moves real files into a trash folder under a temporary directory and checks the files, records
 * and permissions that result. The fixture gives gio and FreedesktopTrash::moveToTrash the same
 * data home, so each meets the names the other has taken and their records can be compared. Later
 * tests read back through the name moveToTrash returns, since it may differ from the original one.
 * The last test calls the naming and encoding helpers directly and touches no disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/FreedesktopTrash.hpp"
#include "platform/SystemSupport.hpp"
#include "platform/WorkspaceDisk.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

class FreedesktopTrashTest : public ::testing::Test {
protected:
  FreedesktopTrashTest() {
    fs::create_directories(work);
    // Keeps the tests out of the trash of the user who runs them.
    settings.dataHome = (dir / "data").string();
    settings.userId = System::currentUserId();
  }

  // `gio trash` of the file, with this test's data folder as the home trash's.
  void gioTrash(const fs::path &file) {
    // The variables are set through env for gio alone, so this process's own environment stays as
    // it was.
    auto result = testing::runProgram({"/usr/bin/env", "HOME=" + dir.path().string(),
                                       "XDG_DATA_HOME=" + settings.dataHome, "/usr/bin/gio",
                                       "trash", file.string()});
    // A fatal assertion leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  fs::path trash() const { return fs::path(settings.dataHome) / "Trash"; }

  // Must stay declared before work, which is initialised from it.
  TempDir dir{"kestro-trash"};
  fs::path work = dir / "w";
  FreedesktopTrash::Settings settings;
};

TEST_F(FreedesktopTrashTest, WritesTheRecordGioWritesAndNumbersACollisionTheSameWay) {
  const std::string name = "sp ace%\xC3\xA9 !$&'()*+,;=:@[]~_-#?.txt";
  dir.write(work / name, "first");
  gioTrash(work / name);
  // The same path is written again, so the second file collides in the trash and its record must
  // hold the same Path value as gio's.
  dir.write(work / name, "second");

  auto trashed = FreedesktopTrash::moveToTrash((work / name).string(), settings);
  // gio's file holds the plain name, so the first number handed out is 2, placed before the
  // extension.
  const std::string numbered = "sp ace%\xC3\xA9 !$&'()*+,;=:@[]~_-#?.2.txt";
  EXPECT_EQ(trashed.trash, trash().string());
  EXPECT_EQ(trashed.name, numbered);
  EXPECT_FALSE(fs::exists(work / name));
  EXPECT_EQ(readFile(trash() / "files" / name), "first");
  EXPECT_EQ(readFile(trash() / "files" / numbered), "second");

  // Both records stay in named strings because the match results below point into them.
  auto gio = readFile(trash() / "info" / (name + ".trashinfo"));
  auto ours = readFile(trash() / "info" / (numbered + ".trashinfo"));
  // Same path line, same layout; only the deletion time may differ.
  std::regex layout("\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
                    "\\d\\d:\\d\\d\n");
  std::smatch gioMatch;
  std::smatch ourMatch;
  ASSERT_TRUE(std::regex_match(gio, gioMatch, layout)) << gio;
  ASSERT_TRUE(std::regex_match(ours, ourMatch, layout)) << ours;
  // Equal captures mean that both sides escaped each character of the awkward name alike.
  EXPECT_EQ(ourMatch[1].str(), gioMatch[1].str());
  EXPECT_EQ(fs::status(trash() / "info" / (numbered + ".trashinfo")).permissions(),
            fs::perms(0600));
  // The empty entry stands for the Trash folder itself.
  for (const char *folder : {"", "files", "info"}) {
    EXPECT_EQ(fs::status(trash() / folder).permissions(), fs::perms(0700)) << folder;
  }
}

TEST_F(FreedesktopTrashTest, ALinkGoesToTheTrashItselfAndItsTargetStays) {
  dir.write(work / "target.txt", "kept");
  fs::create_symlink(work / "target.txt", work / "link");
  auto trashed = FreedesktopTrash::moveToTrash((work / "link").string(), settings);
  EXPECT_TRUE(fs::is_symlink(trash() / "files" / trashed.name));
  // The link's own status is asked for, because a plain exists() follows links and would also
  // report a link left dangling as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "link")));
  EXPECT_EQ(readFile(work / "target.txt"), "kept");

  // A folder goes whole.
  dir.write(work / "folder/inside.txt", "in");
  auto folder = FreedesktopTrash::moveToTrash((work / "folder").string(), settings);
  EXPECT_EQ(readFile(trash() / "files" / folder.name / "inside.txt"), "in");
}

TEST_F(FreedesktopTrashTest, ANameTooLongForItsRecordIsShortenedInTheTrash) {
  // 250 bytes of letters, and 83 three-byte characters with an extension (253 bytes): their
  // records would pass the 255 bytes a name may hold.
  const std::string letters(250, 'a');
  std::string wide;
  for (int i = 0; i < 83; ++i) {
    wide += "\xE6\x96\x87";
  }
  wide += ".txt";
  for (const std::string &name : {letters, wide}) {
    SCOPED_TRACE(name.size());
    std::vector<std::string> names;
    // The same name is trashed twice, so shortening must also leave room for a number.
    for (const char *content : {"first", "second"}) {
      dir.write(work / name, content);
      auto trashed = FreedesktopTrash::moveToTrash((work / name).string(), settings);
      EXPECT_FALSE(fs::exists(work / name));
      // The suffix takes 10 bytes, so the name in the trash may have at most 245.
      EXPECT_LE(trashed.name.size() + std::string(".trashinfo").size(), 255U);
      // A cut by bytes alone could split a character: 245 less 4 for ".txt" leaves 241, which is
      // 80 characters of three bytes and one byte over.
      EXPECT_TRUE(text::isValidUTF8(trashed.name)) << trashed.name;
      EXPECT_EQ(readFile(trash() / "files" / trashed.name), content);
      auto record = readFile(trash() / "info" / (trashed.name + ".trashinfo"));
      // Only the name in the trash is shortened; the record keeps the full original path.
      EXPECT_NE(
          record.find("Path=" + FreedesktopTrash::percentEncoded((work / name).string()) + "\n"),
          std::string::npos)
          << record;
      names.push_back(trashed.name);
    }
    EXPECT_NE(names[0], names[1]);
    if (name == wide) {
      EXPECT_TRUE(names[0].ends_with(".txt")) << names[0];
      EXPECT_TRUE(names[1].ends_with(".2.txt")) << names[1];
    }
  }
}

TEST_F(FreedesktopTrashTest, MemoryFileSystemsAndMountPointsAreNotTrashed) {
  // The process id keeps test programs running at the same time off each other's file.
  auto shm = fs::path("/dev/shm") / ("kestro-trash-" + std::to_string(::getpid()));
  { std::ofstream(shm) << "stays"; }
  // Gives the reason for a refusal, or nothing if the move went through; an exception of another
  // type escapes and fails the test.
  auto refusal = [&](const std::string &path) -> std::optional<WorkspaceDisk::Refusal::Reason> {
    try {
      FreedesktopTrash::moveToTrash(path, settings);
    } catch (const WorkspaceDisk::Refusal &refused) {
      return refused.reason;
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusal(shm.string()), WorkspaceDisk::Refusal::Reason::noTrash);
  EXPECT_EQ(readFile(shm), "stays");
  fs::remove(shm);
  // The mount point itself is refused for the same reason as a file on it.
  EXPECT_EQ(refusal("/dev/shm"), WorkspaceDisk::Refusal::Reason::noTrash);
  EXPECT_TRUE(fs::is_directory("/dev/shm"));
}

TEST(FreedesktopTrashNames, NumberingAndPercentEncodingFollowTheDesktop) {
  EXPECT_EQ(FreedesktopTrash::numberedName("a.txt", 2), "a.2.txt");
  // The number goes before the first dot, not the last, so a double extension stays whole; for
  // ".env" that leaves nothing in front of it.
  EXPECT_EQ(FreedesktopTrash::numberedName("c.tar.gz", 3), "c.3.tar.gz");
  EXPECT_EQ(FreedesktopTrash::numberedName("b", 2), "b.2");
  EXPECT_EQ(FreedesktopTrash::numberedName(".env", 2), ".2.env");
  // Slashes stay as separators, and a character outside ASCII is escaped byte by byte, so the two
  // bytes of the accented letter give %C3%A9.
  EXPECT_EQ(FreedesktopTrash::percentEncoded("/a b/%\xC3\xA9~_-.x"), "/a%20b/%25%C3%A9~_-.x");
}

} // namespace
} // namespace kestro
