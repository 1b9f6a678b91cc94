#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "agent_core/workspace/files/WorkspaceUploads.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;
using testing::readFile;
using testing::TempDir;

template <typename F> WorkspaceFailure failureOf(F operation) {
  try {
    operation();
  } catch (const WorkspaceFailure &failure) {
    return failure;
  }
  ADD_FAILURE() << "no WorkspaceFailure";
  return WorkspaceFailure(Code::failed, "none");
}

std::vector<std::string> uploadFiles(const fs::path &folder) {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".kestro-upload-")) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

class WorkspaceUploadsTest : public ::testing::Test {
protected:
  ~WorkspaceUploadsTest() override { uploads->shutdown(); }

  std::string folder() const { return dir.path().string(); }

  TempDir dir{"kestro-uploads"};
  testing::VirtualTimeLoop loop;
  std::shared_ptr<WorkspaceUploads> uploads =
      WorkspaceUploads::create(loop.clock, loop.context.get_executor());
};

TEST_F(WorkspaceUploadsTest, ChunksArriveInOrderAndTheCommitLandsUnderAFreeNumberedName) {
  dir.write("photo.jpg", "old 1");
  dir.write("photo 2.jpg", "old 2");
  auto id = uploads->begin(folder(), "photo.jpg", 10);
  EXPECT_THAT(
      id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_THAT(uploadFiles(dir.path()), ::testing::ElementsAre(".kestro-upload-" + id));

  EXPECT_EQ(uploads->append(id, 0, "hello"), 5);
  // The last chunk again after a lost reply: answered without writing.
  EXPECT_EQ(uploads->append(id, 0, "hello"), 5);
  EXPECT_EQ(failureOf([&] { uploads->append(id, 3, "lo wo"); }),
            WorkspaceFailure(Code::invalid, "offset 3 != received 5"));
  EXPECT_EQ(failureOf([&] { uploads->append(id, 5, "world!"); }).code, Code::tooLarge);
  EXPECT_EQ(failureOf([&] { uploads->commit(id); }), WorkspaceFailure(Code::invalid, "incomplete"));
  EXPECT_EQ(uploads->append(id, 5, ""), 5);
  EXPECT_EQ(uploads->append(id, 5, "world"), 10);

  auto landed = uploads->commit(id);
  EXPECT_EQ(landed, (dir / "photo 3.jpg").string());
  EXPECT_EQ(readFile(landed), "helloworld");
  EXPECT_EQ(readFile(dir / "photo.jpg"), "old 1");
  EXPECT_THAT(uploadFiles(dir.path()), ::testing::IsEmpty());
  // A repeated commit answers the same path; the record is forgotten after 10 minutes.
  EXPECT_EQ(uploads->commit(id), landed);
  loop.clock->advance(601s);
  uploads->sweep();
  EXPECT_EQ(failureOf([&] { uploads->commit(id); }).code, Code::uploadGone);

  // An empty upload can be committed at once.
  auto empty = uploads->begin(folder(), "README", 0);
  EXPECT_EQ(uploads->commit(empty), (dir / "README").string());
  EXPECT_EQ(fs::file_size(dir / "README"), 0u);
}

TEST_F(WorkspaceUploadsTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  dir.write("file", "x");
  EXPECT_EQ(failureOf([&] { uploads->begin("relative", "a", 1); }).code, Code::invalid);
  for (const char *name : {"", ".", "..", "a/b", "a\nb"}) {
    EXPECT_EQ(failureOf([&] { uploads->begin(folder(), name, 1); }).code, Code::invalid) << name;
  }
  EXPECT_EQ(failureOf([&] { uploads->begin((dir / "file").string(), "a", 1); }).code,
            Code::notDirectory);
  EXPECT_EQ(failureOf([&] { uploads->begin((dir / "missing").string(), "a", 1); }).code,
            Code::notFound);
  EXPECT_EQ(failureOf([&] { uploads->begin(folder(), "a", 2'147'483'649); }).code, Code::tooLarge);
  EXPECT_EQ(failureOf([&] { uploads->begin(folder(), "a", -1); }).code, Code::tooLarge);
  EXPECT_THAT(uploadFiles(dir.path()), ::testing::IsEmpty());

  auto id = uploads->begin(folder(), "max", 2'147'483'648);
  EXPECT_EQ(failureOf([&] { uploads->append(id, -1, "x"); }),
            WorkspaceFailure(Code::invalid, "negative offset"));
  std::string overChunk(4'194'305, 'x');
  EXPECT_EQ(failureOf([&] { uploads->append(id, 0, overChunk); }).code, Code::tooLarge);
  overChunk.pop_back();
  EXPECT_EQ(uploads->append(id, 0, overChunk), 4'194'304);
  EXPECT_EQ(failureOf([&] { uploads->append("no-such-id", 0, "x"); }).code, Code::uploadGone);
}

TEST_F(WorkspaceUploadsTest, SixteenUploadsAtOnceAtMost) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(uploads->begin(folder(), "f" + std::to_string(i), 1));
  }
  EXPECT_EQ(failureOf([&] { uploads->begin(folder(), "g", 1); }),
            WorkspaceFailure(Code::failed, "too many uploads"));
  uploads->append(ids[0], 0, "x");
  uploads->commit(ids[0]);
  EXPECT_NO_THROW(uploads->begin(folder(), "g", 1));
}

TEST_F(WorkspaceUploadsTest, ALinkSwappedInAtTheTemporaryNameEndsTheUploadAndIsNeverFollowed) {
  auto victim = dir.write("victim.txt", "untouched");
  auto swap = [&](const std::string &id) {
    auto temporary = dir / (".kestro-upload-" + id);
    fs::remove(temporary);
    fs::create_symlink(victim, temporary);
    return temporary;
  };

  // Swapped between two chunks.
  auto id = uploads->begin(folder(), "doc.txt", 4);
  uploads->append(id, 0, "ab");
  auto temporary = swap(id);
  EXPECT_EQ(failureOf([&] { uploads->append(id, 2, "cd"); }).code, Code::uploadGone);
  EXPECT_EQ(failureOf([&] { uploads->commit(id); }).code, Code::uploadGone);
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "doc.txt")));

  // Swapped after the last chunk, before the commit: nothing lands.
  auto late = uploads->begin(folder(), "late.txt", 2);
  uploads->append(late, 0, "ok");
  swap(late);
  EXPECT_EQ(failureOf([&] { uploads->commit(late); }).code, Code::uploadGone);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "late.txt")));
  EXPECT_EQ(readFile(victim), "untouched");
}

TEST_F(WorkspaceUploadsTest, IdleUploadsAreSweptByTheTimerWhichStopsWhenNoneAreLeft) {
  auto idle = uploads->begin(folder(), "idle.bin", 4);
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(60s));
  loop.clock->advance(300s);
  auto busy = uploads->begin(folder(), "busy.bin", 4);
  uploads->append(busy, 0, "a");
  loop.clock->advance(361s);
  // Idle past 10 minutes at the sweep of 660 s, the first is gone with its file; the second,
  // active 361 s ago, stays.
  EXPECT_EQ(uploadFiles(dir.path()), std::vector<std::string>{".kestro-upload-" + busy});
  EXPECT_EQ(failureOf([&] { uploads->append(idle, 0, "x"); }).code, Code::uploadGone);
  EXPECT_EQ(uploads->activeCount(), 1u);
  loop.clock->advance(600s);
  EXPECT_EQ(uploads->activeCount(), 0u);
  EXPECT_THAT(uploadFiles(dir.path()), ::testing::IsEmpty());
  EXPECT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 0; }));
}

TEST_F(WorkspaceUploadsTest, CancellingEverythingDropsUploadsAndTheirFiles) {
  auto id = uploads->begin(folder(), "a.bin", 2);
  uploads->cancelAllInBackground();
  EXPECT_EQ(failureOf([&] { uploads->append(id, 0, "ab"); }).code, Code::uploadGone);
  // The files go on the blocking pool: wait for that, with a generous bound.
  auto bound = std::chrono::steady_clock::now() + 20s;
  while (!uploadFiles(dir.path()).empty() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(uploadFiles(dir.path()), ::testing::IsEmpty());
}

TEST(WorkspaceUploadNames, NumberedNamesKeepTheExtensionAndFitTwoHundredFiftyFiveBytes) {
  EXPECT_EQ(WorkspaceUploads::numberedName("photo.jpg", 1), "photo.jpg");
  EXPECT_EQ(WorkspaceUploads::numberedName("photo.jpg", 2), "photo 2.jpg");
  EXPECT_EQ(WorkspaceUploads::numberedName("README", 3), "README 3");
  EXPECT_EQ(WorkspaceUploads::numberedName(".env", 2), ".env 2");
  EXPECT_EQ(WorkspaceUploads::numberedName("archive.tar.gz", 2), "archive.tar 2.gz");
  std::string longStem(250, 's');
  EXPECT_EQ(WorkspaceUploads::numberedName(longStem + ".txt", 2), std::string(249, 's') + " 2.txt");
  std::string longExtension = "a." + std::string(252, 'e');
  EXPECT_EQ(WorkspaceUploads::numberedName(longExtension, 2), longExtension.substr(0, 253) + " 2");
  // Whole characters are cut: a two-byte é is never split.
  std::string accents;
  for (int i = 0; i < 127; ++i) {
    accents += "\xC3\xA9";
  }
  // 253 bytes are left for the name: 126 whole characters (252 bytes), not 253.
  EXPECT_EQ(WorkspaceUploads::numberedName(accents, 2), accents.substr(0, 252) + " 2");
}

// A temporary file is owner-only while it fills; the landed file gets the mode any new file gets.
TEST_F(WorkspaceUploadsTest, TheTemporaryFileIsOwnerOnlyAndTheLandedFileIsNot) {
  const auto id = uploads->begin(folder(), "notes.txt", 2);
  const fs::path temporary = dir / (".kestro-upload-" + id);
  EXPECT_EQ(fs::status(temporary).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(uploads->append(id, 0, "hi"), 2);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path landed = uploads->commit(id);
  EXPECT_EQ(static_cast<mode_t>(fs::status(landed).permissions() & fs::perms::all), 0666 & ~mask);
}

// A daemon killed mid-upload leaves its temporary files named in the record; the next one
// removes those of this user that have been still for the idle time-out, keeps younger ones for
// a later start, and touches nothing else the record may name.
TEST(WorkspaceUploadsLeftovers, TheNextStartSweepsOnlyItsOwnOldTemporaryFiles) {
  TempDir dir{"kestro-upload-leftovers"};
  testing::VirtualTimeLoop loop;
  const fs::path record = dir / "support" / "uploads-in-progress";
  std::string recorded;
  {
    auto first = WorkspaceUploads::create(loop.clock, loop.context.get_executor(),
                                          WorkspaceUploads::defaultSweepInterval, record);
    for (int i = 0; i < 10; ++i) {
      const auto id = first->begin(dir.path().string(), "big.bin", 100);
      first->append(id, 0, std::string(50, 'x'));
    }
    // Killed: nothing of the upload's own clean-up runs.
    EXPECT_EQ(uploadFiles(dir.path()).size(), 10u);
    for (const auto &name : uploadFiles(dir.path())) {
      fs::copy_file(dir / name, dir / ("kept-" + name));
    }
    std::string lines = testing::readFile(record);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10);
    recorded = lines;
    // Its end removes its files at once: what a kill leaves is put back from the copies.
  }
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kept-")) {
      fs::rename(entry.path(), dir / name.substr(5));
    }
  }
  dir.write("support/uploads-in-progress", recorded);
  ASSERT_EQ(uploadFiles(dir.path()).size(), 10u);
  const auto files = uploadFiles(dir.path());
  // Two are younger than the idle time-out; the others were last written 11 minutes ago.
  const auto old = fs::file_time_type::clock::now() - 11min;
  for (std::size_t i = 2; i < files.size(); ++i) {
    fs::last_write_time(dir / files[i], old);
  }
  // What else the record may name is left alone: another name, a link, a relative path.
  const fs::path other = dir.write("notes.txt", "mine");
  fs::last_write_time(other, old);
  fs::create_symlink(other, dir / ".kestro-upload-link");
  dir.write("support/uploads-in-progress", recorded + other.string() + "\n" +
                                               (dir / ".kestro-upload-link").string() +
                                               "\n.kestro-upload-relative\n");

  auto next = WorkspaceUploads::create(loop.clock, loop.context.get_executor(),
                                       WorkspaceUploads::defaultSweepInterval, record);
  auto left = uploadFiles(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> young = {files[0], files[1], ".kestro-upload-link"};
  std::sort(young.begin(), young.end());
  EXPECT_EQ(left, young);
  EXPECT_EQ(testing::readFile(other), "mine");
  const std::string kept = testing::readFile(record);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
  EXPECT_NE(kept.find((dir / files[0]).string() + "\n"), std::string::npos) << kept;
  EXPECT_NE(kept.find((dir / files[1]).string() + "\n"), std::string::npos) << kept;
  next->shutdown();
}

} // namespace
} // namespace kestro
