/*
 * Exercises a store of task records kept per connector, on disk as one JSON object with a key for
 * each connector, or in memory when it is given no path. Most checks follow one path: build
 * records with the helper, remember them, then open a second archive on the same file to see what
 * a restart would find. The archives share the fixture's virtual clock, so advancing it ages
 * records that are already stored. Pruning happens when an archive is opened and when it changes,
 * so a test must do one of the two after moving the clock.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connectors/acp/AcpSessionArchive.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::acp {
namespace {

using kestro::testing::readFile;
using kestro::testing::TempDir;

// The virtual clock's calendar starts at 2024-05-01T09:30:00Z.
TaskRecord record(std::string session, std::string updatedAt, std::string connector = "fake") {
  TaskRecord out;
  out.id = AcpTaskId::make(connector, session);
  out.source = TaskSource::acp;
  out.title = session;
  out.projectPath = "/work/demo";
  out.projectName = "demo";
  out.status = TaskStatus::completed;
  out.origin = TaskOrigin::watch;
  // Copied before the next line moves the string away; in the other order startedAt would read a
  // moved-from value.
  out.startedAt = updatedAt;
  out.updatedAt = std::move(updatedAt);
  out.connectorId = connector;
  return out;
}

std::vector<std::string> ids(const std::vector<TaskRecord> &records) {
  std::vector<std::string> out;
  for (const auto &task : records) {
    out.push_back(task.id);
  }
  return out;
}

class AcpSessionArchiveTest : public ::testing::Test {
protected:
  // Nothing in the fixture creates the "support" folder, so the first save has to create it.
  std::filesystem::path file() const { return dir / "support" / "acp-sessions.json"; }
  // Each call reads the file anew, as a restarted process would. Several archives may be open on
  // the same file within one test.
  AcpSessionArchive open() { return AcpSessionArchive(file(), clock); }

  TempDir dir{"kestro-acp-archive"};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(AcpSessionArchiveTest, RememberingKeepsOneCleanedRecordPerTaskNewestFirst) {
  AcpSessionArchive archive = open();
  TaskRecord first = record("a", "2024-05-01T08:00:00Z");
  first.lastMessage = "secret answer";
  first.pendingRequest = PendingRequest{"r", PendingRequest::Kind::command, "run"};
  first.artifacts = std::vector<Artifact>{};
  archive.remember("fake", first);
  archive.remember("fake", record("b", "2024-05-01T09:00:00Z"));
  archive.remember("fake", record("c", "2024-05-01T09:00:00Z"));
  // The same id again, so it replaces the 08:00 record although its time is older, and "a" drops
  // behind "b" and "c". Those two tie at 09:00 and are expected in the order they were added.
  archive.remember("fake", record("a", "2024-05-01T07:00:00Z"));
  EXPECT_EQ(ids(archive.records("fake")),
            (std::vector<std::string>{"acp:fake:b", "acp:fake:c", "acp:fake:a"}));
  EXPECT_FALSE(archive.records("fake").back().lastMessage);

  // What was saved reads back the same, and holds nothing the cleaning drops.
  AcpSessionArchive reopened = open();
  EXPECT_EQ(reopened.records("fake"), archive.records("fake"));
  EXPECT_EQ(readFile(file()).find("secret"), std::string::npos);
  // The mask leaves the nine read, write and execute bits, which must be exactly 0600: the owner
  // alone can read or write the file.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Ten minutes newer than "b" and "c", so remembering it again must move "a" from last to first.
  first.updatedAt = "2024-05-01T09:10:00Z";
  AcpSessionArchive fromFile = open();
  fromFile.remember("fake", first); // the file's "a" had no last message either way
  EXPECT_EQ(ids(fromFile.records("fake")).front(), "acp:fake:a");
}

TEST_F(AcpSessionArchiveTest, EachConnectorKeepsItsNewest200Records) {
  AcpSessionArchive archive(std::nullopt, clock); // in memory: 201 saves would only be slow
  for (int i = 0; i < 201; ++i) {
    char time[32];
    // Each record is one second newer than the one before: i = 0 gives 05:00:00 and i = 200 gives
    // 05:03:20. The order is therefore strict, and the one record over the limit is s0, the
    // oldest.
    std::snprintf(time, sizeof time, "2024-05-01T0%d:%02d:%02dZ", 5 + i / 3600, (i / 60) % 60,
                  i % 60);
    archive.remember("fake", record("s" + std::to_string(i), time));
  }
  auto kept = archive.records("fake");
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().id, "acp:fake:s200");
  EXPECT_EQ(kept.back().id, "acp:fake:s1");
  EXPECT_TRUE(archive.records("other").empty());
}

TEST_F(AcpSessionArchiveTest, RecordsOlderThanAWeekAreDroppedAtStartAndAtAnyChange) {
  {
    AcpSessionArchive archive = open();
    // The clock stands at 09:30 on 1 May, so the cut-off is 09:30 on 24 April. This record misses
    // it by half an hour and is pruned by the very call that adds it.
    archive.remember("fake", record("old", "2024-04-24T09:00:00Z"));    // 7 days and 30 minutes
    archive.remember("fake", record("recent", "2024-04-25T09:30:00Z")); // 6 days
    // A time that cannot be read as a date gives no age to compare, so the record stays; it is
    // also listed ahead of the dated ones.
    archive.remember("fake", record("odd", "yesterday"));               // never aged out
    EXPECT_EQ(ids(archive.records("fake")),
              (std::vector<std::string>{"acp:fake:odd", "acp:fake:recent"}));
  }
  // Now 10:30 on 2 May, which makes "recent" 7 days and 1 hour old. Opening the archive is enough
  // to drop it, with no change made.
  clock->advance(std::chrono::hours(25));
  EXPECT_EQ(ids(open().records("fake")), (std::vector<std::string>{"acp:fake:odd"}));

  // Another connector's change prunes every list.
  AcpSessionArchive archive = open();
  archive.remember("fake", record("fresh", "2024-05-02T10:00:00Z"));
  // Now 10:30 on 10 May: "fresh" is 8 days and 30 minutes old, while the "x" added next is only 30
  // minutes old.
  clock->advance(std::chrono::hours(24 * 8));
  archive.remember("other", record("x", "2024-05-10T10:00:00Z", "other"));
  EXPECT_EQ(ids(archive.records("fake")), (std::vector<std::string>{"acp:fake:odd"}));
}

TEST_F(AcpSessionArchiveTest, ADamagedFileIsKeptAsideBeforeAnythingIsSaved) {
  // Well-formed JSON whose record lacks most of its fields: damage covers content that does not
  // decode as records, not just broken syntax.
  const std::string damaged = R"({"fake":[{"id":"acp:fake:a"}]})";
  std::filesystem::create_directories(file().parent_path());
  {
    // The inner scope closes the stream, so the text is on disk before the archive reads it.
    std::ofstream out(file());
    out << damaged;
  }
  AcpSessionArchive archive = open();
  EXPECT_TRUE(archive.records("fake").empty());
  std::filesystem::path aside = file();
  // += extends the file name itself, giving acp-sessions.json.corrupt beside the original; / would
  // have named a child of it.
  aside += ".corrupt";
  EXPECT_EQ(readFile(aside), damaged);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A save after the damage starts a new file under the usual name and must leave the copy set
  // aside as it was.
  archive.remember("fake", record("b", "2024-05-01T09:00:00Z"));
  EXPECT_EQ(readFile(aside), damaged);
  EXPECT_EQ(ids(open().records("fake")), (std::vector<std::string>{"acp:fake:b"}));
}

TEST_F(AcpSessionArchiveTest, ForgettingTheLastRecordRemovesTheConnector) {
  AcpSessionArchive archive = open();
  archive.forget("fake", {"acp:fake:a"});
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing removed, nothing written";
  archive.remember("fake", record("a", "2024-05-01T09:00:00Z"));
  archive.remember("other", record("b", "2024-05-01T09:00:00Z", "other"));
  // An unknown id in the list is ignored and does not stop the known one from being removed.
  archive.forget("fake", {"acp:fake:a", "acp:fake:unknown"});
  EXPECT_TRUE(archive.records("fake").empty());
  Json saved = ProtocolJSON::parse(readFile(file()));
  // The key itself must go, rather than stay with an empty list.
  EXPECT_FALSE(saved.contains("fake"));
  EXPECT_TRUE(saved.contains("other"));

  AcpSessionArchive memoryOnly(std::nullopt, clock);
  memoryOnly.remember("fake", record("a", "2024-05-01T09:00:00Z"));
  EXPECT_EQ(memoryOnly.records("fake").size(), 1u);
}

} // namespace
} // namespace kestro::acp
