/*
 * Checks the archives that keep the task store's state on disk: artifacts, phone-started tasks,
 * hidden tasks and auto-approved projects. Saved files are compared with golden files and loaded
 * again, and hand-written files show what a load skips, merges or rejects as damaged. A save is
 * made to fail by limiting the file size for the process, to show that the old content survives.
 * The remaining tests cover trimming, artifact expiry and the range of readable timestamps. Tests
 * that touch files work in a TempDir, and stderr is captured around calls whose log matters.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

// Built from the source folder set at compile time, so the result does not depend on the working
// directory.
std::string golden(const std::string &name) {
  return readFile(fs::path(KESTRO_SOURCE_DIR) / "tests/connector_kit/store/golden" / name);
}

unsigned mode(const fs::path &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask keeps the permission bits and drops the file type, so the result compares directly
  // with values such as 0600.
  return info.st_mode & 0777;
}

// The files beside `file` that hold a damaged copy of it.
std::vector<fs::path> keptCopies(const fs::path &file) {
  std::vector<fs::path> out;
  for (const auto &entry : fs::directory_iterator(file.parent_path())) {
    // The whole file name is part of the prefix, so a damaged copy of phone-tasks.json does not
    // count for hidden-tasks.json. Directory order is unspecified, so callers check that there is
    // one copy before they read the first.
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// The text must be a readable timestamp, because the optional is dereferenced unchecked.
WallClock::time_point at(const std::string &text) { return *parseTimestamp(text); }

Artifact artifact(std::string id, ArtifactKind kind, std::string createdAt) {
  Artifact out;
  out.id = std::move(id);
  out.kind = kind;
  out.title = "t";
  out.createdAt = std::move(createdAt);
  return out;
}

TEST(TaskStoreArchives, EachFormatIsWrittenSortedPrivatelyAndReadsBack) {
  TempDir dir;
  // The folder does not exist yet; the first save has to create it, and its mode is checked at the
  // end.
  const fs::path folder = dir / "support";

  Artifact shot = artifact("a1", ArtifactKind::image, "2024-05-01T09:00:00Z");
  shot.title = "Shot";
  shot.contentType = "image/png";
  shot.size = 42;
  shot.url = "https://relay.example/a/1";
  Artifact docs = artifact("a0", ArtifactKind::link, "2024-05-01T08:00:00Z");
  docs.title = "Docs";
  docs.url = "https://x.example/docs";
  Artifact file = artifact("p", ArtifactKind::file, "2024-05-01T07:00:00Z");
  file.title = "f";
  ArtifactArchive::Contents artifacts{
      {"codex:a", {{shot, "shot"}, {docs, std::nullopt}}},
      {"claude:b", {}},
      {"acp:alpha:s", {{file, std::nullopt}}},
  };
  ArtifactArchive::save(artifacts, folder / "artifacts.json");
  EXPECT_EQ(readFile(folder / "artifacts.json"), golden("artifacts.json"));
  // A task with an empty artifact list does not come back from a load, so it is taken out before
  // the comparison.
  artifacts.erase("claude:b");
  // The load needs the current time to drop expired artifacts. None of these has an expiry, so all
  // of them return.
  EXPECT_EQ(ArtifactArchive::load(folder / "artifacts.json", at("2024-05-01T10:00:00Z")),
            artifacts);

  const std::map<std::string, std::string> times{{"codex:a", "2024-05-01T08:00:00Z"},
                                                 {"claude:b", "2024-05-01T09:00:00Z"}};
  PhoneTaskArchive::save(times, folder / "phone-tasks.json");
  HiddenTaskArchive::save(times, folder / "hidden-tasks.json");
  EXPECT_EQ(readFile(folder / "phone-tasks.json"), golden("phone-tasks.json"));
  EXPECT_EQ(readFile(folder / "hidden-tasks.json"), golden("hidden-tasks.json"));
  EXPECT_EQ(PhoneTaskArchive::load(folder / "phone-tasks.json"), times);
  EXPECT_EQ(HiddenTaskArchive::load(folder / "hidden-tasks.json"), times);

  // The space in the second path shows that paths are stored whole.
  const std::set<std::string> projects{"/work/repo", "/home/user/a b"};
  AutoApproveArchive::save(projects, folder / "auto-approve.json");
  EXPECT_EQ(readFile(folder / "auto-approve.json"), golden("auto-approve.json"));
  EXPECT_EQ(AutoApproveArchive::load(folder / "auto-approve.json"), projects);

  // Folder and files must be open to the owner alone; these modes are read after all four saves.
  EXPECT_EQ(mode(folder), 0700u);
  for (const auto *name :
       {"artifacts.json", "phone-tasks.json", "hidden-tasks.json", "auto-approve.json"}) {
    EXPECT_EQ(mode(folder / name), 0600u) << name;
  }
}

TEST(TaskStoreArchives, ArtifactLoadingKeepsWhatStillServesAndSkipsBadElements) {
  TempDir dir;
  std::string twelve;
  // Builds twelve valid artifacts, m0 to m11, with a comma before all but the first. That is two
  // more than a task may keep.
  for (int n = 0; n < 12; ++n) {
    twelve += std::string(n ? "," : "") + R"({"artifact":{"id":"m)" + std::to_string(n) +
              R"(","kind":"file","title":"t","createdAt":"c"}})";
  }
  // The version only has to be an integer, so 7 passes, and the unknown key is ignored. One bad
  // element does not condemn the file, and the two entries for codex:a are joined in file order.
  const std::string content = R"({"version":7,"extra":true,"tasks":[
    {"taskId":"","artifacts":[{"artifact":{"id":"x","kind":"file","title":"t","createdAt":"c"}}]},
    {"taskId":"codex:a","artifacts":[
      {"artifact":{"id":"keep","kind":"file","title":"t","createdAt":"c"},"origin":"o"},
      {"artifact":{"id":"preview","kind":"preview","title":"t","createdAt":"c"}},
      {"artifact":{"id":"due","kind":"file","title":"t","createdAt":"c","expiresAt":"2024-05-01T10:00:00Z"}},
      {"artifact":{"id":"odd","kind":"file","title":"t","createdAt":"c","expiresAt":"soon"}},
      {"artifact":{"id":"bad","kind":"sticker","title":"t","createdAt":"c"}},
      {"artifact":{"id":"no-title","kind":"file","createdAt":"c"}},
      {"artifact":{"id":"bad-origin","kind":"file","title":"t","createdAt":"c"},"origin":5},
      "not an object"]},
    {"taskId":"codex:a","artifacts":[{"artifact":{"id":"second","kind":"link","title":"t","createdAt":"c"}}]},
    {"taskId":"codex:only-previews","artifacts":[{"artifact":{"id":"p","kind":"preview","title":"t","createdAt":"c"}}]},
    {"taskId":"codex:many","artifacts":[)" +
                              twelve + "]}]}";
  const fs::path file = dir.write("artifacts.json", content);
  // The time given equals the expiry of "due" to the second, which already counts as expired.
  // "odd" has an expiry that cannot be read and therefore stays.
  auto loaded = ArtifactArchive::load(file, at("2024-05-01T10:00:00Z"));
  std::vector<std::string> ids;
  for (const auto &stored : loaded["codex:a"]) {
    ids.push_back(stored.artifact.id);
  }
  // Gone are the preview, the expired artifact, the unknown kind, the one without a title, the one
  // with a numeric origin and the plain string.
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "odd", "second"}));
  EXPECT_EQ(loaded["codex:a"][0].origin, "o");
  ASSERT_EQ(loaded["codex:many"].size(), 10u);
  // The first ten in file order are kept, so m10 and m11 are cut.
  EXPECT_EQ(loaded["codex:many"].back().artifact.id, "m9");
  // A task left with no artifacts gets no entry at all. contains() is used because operator[]
  // would create the key and spoil the size check below.
  EXPECT_FALSE(loaded.contains("codex:only-previews"));
  EXPECT_FALSE(loaded.contains(""));
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(keptCopies(file).empty()) << "a readable file is left alone";
}

TEST(TaskStoreArchives, TimeListsTakeTheLaterDuplicateAndSkipEmptyIds) {
  TempDir dir;
  const fs::path file = dir.write("phone-tasks.json", R"({"version":1,"tasks":[
    {"taskId":"codex:a","firstSeenAt":"2024-05-01T08:00:00Z"},
    {"taskId":"","firstSeenAt":"2024-05-01T08:00:00Z"},
    {"taskId":"codex:a","firstSeenAt":"2024-05-01T09:00:00Z"}]})");
  // Of the two entries for codex:a the one from 09:00 wins over the one from 08:00, and the entry
  // without an id is skipped without harm to the rest.
  EXPECT_EQ(PhoneTaskArchive::load(file),
            (std::map<std::string, std::string>{{"codex:a", "2024-05-01T09:00:00Z"}}));
  const fs::path projects =
      dir.write("auto-approve.json", R"({"version":1,"projects":["/a","","/a","/b"]})");
  EXPECT_EQ(AutoApproveArchive::load(projects), (std::set<std::string>{"/a", "/b"}));
}

// For a file damaged as a whole, the load gives empty state, logs one line and renames the file,
// so that a later save cannot destroy what was in it.
TEST(TaskStoreArchives, DamagedFilesAreLoggedOnceMovedAsideAndGiveEmptyState) {
  // The loaders return different types; wrapping them in a yes-or-no function lets one loop cover
  // them all.
  struct Archive {
    std::string name;
    std::function<bool(const fs::path &)> loadsEmpty;
  };
  const std::vector<Archive> archives{
      {"artifacts.json",
       [](const fs::path &f) { return ArtifactArchive::load(f, WallClock::now()).empty(); }},
      {"phone-tasks.json", [](const fs::path &f) { return PhoneTaskArchive::load(f).empty(); }},
      {"hidden-tasks.json", [](const fs::path &f) { return HiddenTaskArchive::load(f).empty(); }},
      {"auto-approve.json", [](const fs::path &f) { return AutoApproveArchive::load(f).empty(); }},
  };
  // Where the version is missing, a string or a fraction, both lists are present, so the version
  // alone is at fault whichever archive reads the file. The last text has a good version but
  // neither list.
  const std::vector<std::string> damaged{"",
                                         "not json",
                                         "[]",
                                         R"({"tasks":[],"projects":[]})",
                                         R"({"version":"1","tasks":[],"projects":[]})",
                                         R"({"version":1.5,"tasks":[],"projects":[]})",
                                         R"({"version":1})"};
  for (const auto &archive : archives) {
    for (const auto &content : damaged) {
      // A new folder for each combination of archive and content, so that exactly one kept copy
      // can be expected.
      TempDir dir;
      const fs::path file = dir.write(archive.name, content);
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(archive.loadsEmpty(file)) << archive.name << " " << content;
      std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find("ERROR: " + archive.name + " 解析失败，忽略："), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line: " << log;
      EXPECT_FALSE(fs::exists(file)) << "never left to be overwritten";
      auto kept = keptCopies(file);
      ASSERT_EQ(kept.size(), 1u) << archive.name << " " << content;
      EXPECT_EQ(readFile(kept[0]), content) << "kept for the user as it was";
    }
  }

  // One entry without its time spoils the whole hidden list.
  TempDir dir;
  // Artifact lists skip a bad element; this list does not, and the good entry for codex:a is given
  // up with the file.
  const fs::path hidden = dir.write("hidden-tasks.json", R"({"version":1,"tasks":[
    {"taskId":"codex:a","hiddenAt":"2024-05-01T08:00:00Z"},{"taskId":"codex:b"}]})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(HiddenTaskArchive::load(hidden).empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keptCopies(hidden).size(), 1u);

  // Damaged again at later starts, in the same second or long after an earlier copy: only the
  // newest copy is kept.
  dir.write("hidden-tasks.json.damaged-20200101T000000Z", "from long ago");
  const fs::path otherFile = dir.write("phone-tasks.json.damaged-20200101T000000Z", "another's");
  // Two copies lie beside the file before the first round: the one just made and the old one from
  // 2020. Each round must leave a single copy, and its content shows that it is the latest.
  for (const std::string content : {"second damage", "third damage"}) {
    dir.write("hidden-tasks.json", content);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(HiddenTaskArchive::load(hidden).empty());
    ::testing::internal::GetCapturedStderr();
    auto kept = keptCopies(hidden);
    ASSERT_EQ(kept.size(), 1u) << content;
    EXPECT_EQ(readFile(kept[0]), content);
  }
  EXPECT_TRUE(fs::exists(otherFile)) << "another file's copy stays";

  // A missing file is no damage: nothing is logged.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(AutoApproveArchive::load(dir / "absent.json").empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Files of this process may grow to `bytes` at most while it lives: a longer write fails
// half-way with EFBIG, as on a full disk.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The signal is ignored before the limit is lowered, since its default action would end the
    // process instead of letting the write fail.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Just the soft limit is lowered. The hard limit stays as it was, so an ordinary process may
    // raise the soft one again afterwards.
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order: the limit goes first, so no write can exceed it once the old signal
  // handler is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would lift the limit at its own end while the first object still relies on it.
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST(TaskStoreArchives, FailedSaveIsLoggedThrownAndLeavesTheOldFileIntact) {
  TempDir dir;
  const fs::path file = dir / "phone-tasks.json";
  // Written before the limit applies, so there is an old file that the failed save could harm.
  PhoneTaskArchive::save({{"codex:old", "2024-05-01T08:00:00Z"}}, file);
  const std::string before = readFile(file);
  ASSERT_FALSE(before.empty());

  PhoneTaskArchive::Contents many;
  // An id and a time take at least 32 characters, so 400 entries need more than 12800 bytes, well
  // over the limit of 4096.
  for (int n = 0; n < 400; ++n) {
    many["codex:task-" + std::to_string(n)] = "2024-05-01T08:00:00Z";
  }
  // Declared outside the block so that the text outlives the limit.
  std::string log;
  {
    // Room for the log line, not for the new archive.
    FileSizeLimit limit(4096);
    ::testing::internal::CaptureStderr();
    // Thrown on as well: a caller that must not go on without the file can tell.
    EXPECT_ANY_THROW(PhoneTaskArchive::save(many, file));
    log = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(log.find("[io.kestro.agent:phone-tasks] ERROR: 写 phone-tasks.json 失败："),
            std::string::npos)
      << log;
  EXPECT_EQ(readFile(file), before) << "the old file is intact";
  // Lists the whole folder, so a partial file under any other name would show up too.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"phone-tasks.json"}) << "no half-written file is left";

  // A destination that cannot be replaced (a folder in its place) fails the same way.
  dir.write("blocker", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  // "blocker" is a regular file, so no folder can be made at that path and the save has no place
  // to write.
  EXPECT_ANY_THROW(
      ArtifactArchive::save({{"codex:a", {{artifact("a", ArtifactKind::file, "c"), std::nullopt}}}},
                            dir / "blocker" / "artifacts.json"));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[io.kestro.agent:artifacts] ERROR: 写 artifacts.json 失败："),
            std::string::npos)
      << log;
  EXPECT_EQ(readFile(dir / "blocker"), "a file where the folder should be");
}

TEST(TaskStoreArchives, TrimKeepsTheNewestAndBreaksTiesByTaskId) {
  std::map<std::string, std::string> hidden;
  // These 1999 entries and the two older ones below make 2001, one more than the limit of 2000, so
  // exactly one has to go.
  for (int n = 0; n < 1999; ++n) {
    hidden["codex:n" + std::to_string(n)] = "2024-05-02T00:00:00Z";
  }
  // Both share the oldest time, so the id decides: the smaller one, codex:a, is dropped and
  // codex:b stays.
  hidden["codex:b"] = "2024-05-01T00:00:00Z";
  hidden["codex:a"] = "2024-05-01T00:00:00Z";
  auto trimmed = HiddenTaskArchive::trimmed(hidden, HiddenTaskArchive::limit);
  EXPECT_EQ(trimmed.size(), 2000u);
  EXPECT_FALSE(trimmed.contains("codex:a"));
  EXPECT_TRUE(trimmed.contains("codex:b"));
  // Below the limit the map comes back unchanged.
  EXPECT_EQ(PhoneTaskArchive::trimmed(hidden, 5000), hidden);
}

TEST(TaskStoreArchives, ExpiryIsAtOrBeforeNowAndUnreadableDatesNeverExpire) {
  Artifact a = artifact("a", ArtifactKind::file, "c");
  // Without an expiry an artifact does not expire, whatever the time.
  EXPECT_FALSE(ArtifactArchive::isExpired(a, WallClock::now()));
  // Measured against 10:00:00Z. 12:00 at +02:00 is that same instant and has expired, while half a
  // second later has not. Month 13 and a space in place of the T make a date unreadable, which
  // counts as not expired.
  const std::vector<std::pair<std::string, bool>> cases{
      {"2024-05-01T10:00:00Z", true},      {"2024-05-01T10:00:01Z", false},
      {"2024-05-01T09:59:59Z", true},      {"2024-05-01T12:00:00+02:00", true},
      {"2024-05-01T10:00:00.500Z", false}, {"not a date", false},
      {"2024-13-01T10:00:00Z", false},     {"2024-05-01 10:00:00Z", false},
  };
  for (const auto &[expiresAt, expired] : cases) {
    a.expiresAt = expiresAt;
    EXPECT_EQ(ArtifactArchive::isExpired(a, at("2024-05-01T10:00:00Z")), expired) << expiresAt;
  }
}

TEST(TaskStoreArchives, TimestampsBeyondTheClocksReachAreNoTimes) {
  // The wall clock counts nanoseconds in 64 bits: about 1678 to 2262.
  for (const std::string text : {"3259-05-01T09:30:00Z", "9999-12-31T23:59:59.999Z",
                                 "1677-01-01T00:00:00Z", "2262-04-11T23:47:16Z"}) {
    EXPECT_FALSE(parseTimestamp(text)) << text;
  }
  // The last accepted second is 23:47:15 with its full fraction. 23:47:16 is refused above,
  // although 64 bits would reach a fraction of a second further.
  const auto late = parseTimestamp("2262-04-11T23:47:15.999999999Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time_since_epoch().count(), 9223372035999999999);
  const auto early = parseTimestamp("1678-01-01T00:00:00+01:00");
  ASSERT_TRUE(early);
  // The offset is subtracted, so midnight at +01:00 is 23:00 UTC on the day before, 3600 s
  // earlier. That falls in 1677 and is still within reach.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(early->time_since_epoch()).count(),
            -9214560000 - 3600);
}

} // namespace
} // namespace kestro::testing
