#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/AppendFile.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// What the file holds: its bytes up to the zeroed room after them.
std::string content(const fs::path &file) {
  std::string bytes = testing::readFile(file);
  const auto last = bytes.find_last_not_of('\0');
  return last == std::string::npos ? std::string() : bytes.substr(0, last + 1);
}

// Appends follow one another, whoever opens the file next (a later process) goes on right after
// what it holds, the room after the content is zeros only, and the file grows once the room is
// used up. A file without room (written whole by someone else) is appended to at its end.
TEST(AppendFile, AppendsFollowWhatTheFileHoldsAcrossOpensAndTheRoomGrowsAsItIsUsed) {
  testing::TempDir dir;
  const fs::path file = dir / "log.jsonl";
  {
    System::AppendFile log(file);
    log.append("one\n");
    log.append("two\n");
  }
  EXPECT_EQ(content(file), "one\ntwo\n");
  const auto size = fs::file_size(file);
  EXPECT_GE(size, System::AppendFile::roomBytes);
  EXPECT_EQ(testing::readFile(file).find_first_not_of('\0', 8), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  System::AppendFile reopened(file);
  reopened.append("three\n");
  EXPECT_EQ(content(file), "one\ntwo\nthree\n");
  EXPECT_EQ(fs::file_size(file), size) << "an append that fits takes no new room";

  const std::string big(2 * System::AppendFile::roomBytes, 'x');
  reopened.append(big + "\n");
  EXPECT_EQ(content(file), "one\ntwo\nthree\n" + big + "\n");
  EXPECT_GE(fs::file_size(file), content(file).size() + System::AppendFile::roomBytes);

  // Replaced by a whole file without room: closed, then appended to at the new file's end.
  const fs::path replaced = dir.write("whole.jsonl", "header\n");
  fs::rename(replaced, file);
  reopened.close();
  reopened.append("four\n");
  EXPECT_EQ(content(file), "header\nfour\n");
}

// The owner grows the room a piece at a time while less than it asks for is left, and the
// content stays as it was: the next append, in this process or the next, goes right after it.
TEST(AppendFile, TheRoomGrowsByAPieceOnlyWhileLessThanAskedForIsLeft) {
  testing::TempDir dir;
  const fs::path file = dir / "log.jsonl";
  constexpr auto piece = System::AppendFile::roomBytes;
  System::AppendFile log(file);
  log.append("one\n");
  const auto first = fs::file_size(file);
  ASSERT_GE(first - 4, piece);
  struct Case {
    std::uint64_t wanted;
    bool grows;
  };
  for (const Case &step : {Case{first, true}, Case{first, false}, Case{piece, false},
                           Case{3 * piece, true}, Case{3 * piece, false}}) {
    const auto before = fs::file_size(file);
    EXPECT_EQ(log.growRoom(step.wanted), step.grows) << step.wanted;
    EXPECT_EQ(fs::file_size(file), step.grows ? before + piece : before) << step.wanted;
    EXPECT_EQ(content(file), "one\n");
  }
  const auto grown = fs::file_size(file);
  log.append("two\n");
  EXPECT_EQ(fs::file_size(file), grown) << "an append into grown room takes no new room";

  System::AppendFile reopened(file);
  EXPECT_TRUE(reopened.growRoom(10 * piece)) << "opened, measured and grown";
  reopened.append("three\n");
  EXPECT_EQ(content(file), "one\ntwo\nthree\n");
  EXPECT_EQ(testing::readFile(file).find_first_not_of('\0', 14), std::string::npos);
}

// Where the room cannot be had (a disk too full for it, here a limit on the file's size), the
// append itself still goes in, right after what the file holds, and growing the room fails
// without a throw.
TEST(AppendFile, AnAppendThatFitsGoesInWhereItsRoomDoesNot) {
  testing::TempDir dir;
  const fs::path file = dir / "log.jsonl";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    int code = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 3;
    try {
      System::AppendFile log(file);
      log.append("one\n");
      if (log.growRoom(1 << 20)) {
        code = 5; // the limit leaves no room to grow
      }
      log.append("two\n");
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(content(file), "one\ntwo\n");
  EXPECT_LE(fs::file_size(file), 64u * 1024);
}

} // namespace
} // namespace kestro
