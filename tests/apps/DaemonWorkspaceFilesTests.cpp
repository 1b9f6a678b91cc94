// The phone's file work on the daemon's road: with remote control on and the channel armed,
// kestro-phone-sim lists a real git repository, reads and writes files, uploads a file in chunks
// and moves a file to the user's trash, all sealed through the relay's visitor host and the
// workspace preview's tunnel; disarmed, changes are locked.

#include <chrono>
#include <sstream>
#include <thread>

#include "apps/DaemonFixture.hpp"
#include "platform/FreedesktopTrash.hpp"
#include "util/Base64URL.hpp"

namespace kestro::daemon_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `size` bytes that differ from one 4 MiB chunk to the next and from a shifted copy.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto &byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The JSON lines of a run's standard error, skipping any other line.
std::vector<json> errorLines(const testing::ToolRun &run) {
  std::vector<json> lines;
  std::istringstream in(run.err);
  for (std::string line; std::getline(in, line);) {
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object()) {
      lines.push_back(parsed);
    }
  }
  return lines;
}

class DaemonWorkspaceFiles : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    // The user's data folder where it is by default, so that the home trash is ~/.local/share.
    environment["XDG_DATA_HOME"] = (dir / "home/.local/share").string();
    support = dir / "home/.local/share/Kestro";
  }

  std::vector<std::string> phoneOptions() const {
    return {"--state", phone.string(), "--preview", previewId};
  }

  // One workspace request as the phone sends it, with the JSON body given.
  testing::ToolRun request(const std::string &path, const json &body) {
    std::vector<std::string> arguments = {"workspace", path};
    const auto options = phoneOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    return testing::runPhone(arguments, body.dump());
  }
  json requestJSON(const std::string &path, const json &body) {
    auto run = request(path, body);
    EXPECT_FALSE(run.out.empty()) << run.err;
    return run.out.empty() ? json() : json::parse(run.out);
  }

  testing::ToolRun word(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "workspace");
    const auto options = phoneOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    return testing::runPhone(arguments);
  }

  // Remote control on and the workspace preview's tunnel up at the relay.
  void startRemoteControl() {
    const json started =
        send(json{{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    previewId = started["artifactId"].get<std::string>();
    // The relay is asked now and then, not in a tight loop.
    const auto bound = std::chrono::steady_clock::now() + 90s;
    bool tunnelled = false;
    while (!tunnelled && std::chrono::steady_clock::now() < bound) {
      const json state = testing::relayState(loop, relay.url());
      for (const auto &preview : state["previews"]) {
        tunnelled =
            tunnelled || (preview["previewId"] == previewId && preview.value("tunnels", 0) > 0);
      }
      if (!tunnelled) {
        std::this_thread::sleep_for(200ms);
      }
    }
    ASSERT_TRUE(tunnelled) << testing::relayState(loop, relay.url()).dump();
  }

  // git with the test's home, so that no configuration of the machine's user applies.
  void git(const fs::path &repo, std::vector<std::string> words) {
    std::vector<std::string> arguments = {"HOME=" + (dir / "home").string(),
                                          "GIT_CONFIG_NOSYSTEM=1",
                                          "git",
                                          "-C",
                                          repo.string(),
                                          "-c",
                                          "user.name=Test",
                                          "-c",
                                          "user.email=test@example.com"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    auto run = testing::runTool("/usr/bin/env", arguments);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  testing::LoopThread loop;
  std::string previewId;
};

TEST_F(DaemonWorkspaceFiles, ThePhoneWorksOnRealFilesOnlyWhileArmed) {
  // A repository with a change of each kind a listing shows.
  const fs::path repo = dir / "home/project";
  dir.write("home/project/README.md", "read me\n");
  dir.write("home/project/src/main.c", "int main;\n");
  git(repo, {"init", "-q"});
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "first"});
  dir.write("home/project/src/main.c", "int main = 1;\n");
  dir.write("home/project/added.txt", "new and staged\n");
  git(repo, {"add", "added.txt"});
  dir.write("home/project/loose.txt", "untracked\n");

  const std::string big = patterned(614'400, 1);
  dir.write("home/files/big.bin", big);
  dir.write("home/files/name.ext", "the first one");
  const std::string upload = patterned(9 * 1024 * 1024, 2);
  dir.write("outbox/name.ext", upload);

  upAndPair();
  startRemoteControl();
  ASSERT_EQ(requestJSON("/arm", json{{"on", true}})["armed"], true);

  // The listing of a repository folder carries git's marks and the physical top level. Marks
  // are left out when git is slow (a loaded machine), so a listing without them is asked again.
  json listing;
  for (int attempt = 0; attempt < 5 && !listing.contains("repoRoot"); ++attempt) {
    listing = requestJSON("/fs/list", json{{"path", repo.string()}});
    ASSERT_TRUE(listing.contains("entries")) << listing.dump();
  }
  EXPECT_EQ(listing["repoRoot"], fs::canonical(repo).string()) << listing.dump();
  std::map<std::string, json> marks;
  for (const auto &entry : listing["entries"]) {
    marks[entry["name"]] = entry.value("git", json());
  }
  EXPECT_EQ(marks,
            (std::map<std::string, json>{
                {"README.md", json()}, {"added.txt", "A"}, {"loose.txt", "?"}, {"src", "M"}}))
      << listing.dump();
  // Outside the repository there are no marks.
  const json plain = requestJSON("/fs/list", json{{"path", (dir / "home/files").string()}});
  EXPECT_EQ(plain["entries"].size(), 2u) << plain.dump();
  EXPECT_FALSE(plain.contains("repoRoot")) << plain.dump();

  // 614,400 bytes read back exactly, into a file and on standard output.
  const auto bigPath = (dir / "home/files/big.bin").string();
  auto read = word({"read", bigPath, "--out", (dir / "read.bin").string()});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(testing::readFile(dir / "read.bin"), big);
  const auto records = errorLines(read);
  ASSERT_EQ(records.size(), 2u) << read.err;
  EXPECT_EQ(records[0]["size"], 614'400);
  EXPECT_EQ(records[1], (json{{"size", 614'400}}));
  auto shown = word({"read", (dir / "home/project/README.md").string()});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "read me\n");
  // A missing file is the computer's failure, and nothing is written.
  auto missing =
      word({"read", (dir / "home/files/none").string(), "--out", (dir / "none.bin").string()});
  EXPECT_EQ(missing.exitCode, 1);
  ASSERT_FALSE(errorLines(missing).empty()) << missing.err;
  EXPECT_EQ(errorLines(missing).back()["failure"]["code"], "notFound") << missing.err;
  EXPECT_FALSE(fs::exists(dir / "none.bin"));

  // A write against a stamp that is no longer the file's is a conflict naming the current one.
  const auto notes = (dir / "home/files/notes.txt").string();
  const json written = requestJSON(
      "/fs/write", json{{"path", notes}, {"content", Base64URL::encode(std::string_view("v1"))}});
  ASSERT_TRUE(written.contains("mtimeMs")) << written.dump();
  EXPECT_EQ(written["size"], 2);
  const json stale = {{"mtimeMs", written["mtimeMs"].get<std::int64_t>() - 1000}, {"size", 2}};
  auto conflicting =
      request("/fs/write", json{{"path", notes},
                                {"content", Base64URL::encode(std::string_view("v2"))},
                                {"expect", stale}});
  EXPECT_EQ(conflicting.exitCode, 1);
  EXPECT_EQ(json::parse(conflicting.out),
            (json{{"failure", {{"code", "conflict"}, {"current", written}}}}));
  EXPECT_EQ(testing::readFile(notes), "v1");

  // 9 MiB in 4 MiB chunks beside a "name.ext" lands as "name 2.ext" with every byte.
  auto uploaded = word({"upload", (dir / "outbox/name.ext").string(), (dir / "home/files").string(),
                        "--chunk", "4194304"});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.out << uploaded.err;
  const fs::path landed = dir / "home/files/name 2.ext";
  EXPECT_EQ(uploaded.out, landed.string() + "\n");
  EXPECT_EQ(errorLines(uploaded),
            (std::vector<json>{json{{"received", 4'194'304}}, json{{"received", 8'388'608}},
                               json{{"received", 9'437'184}}}));
  EXPECT_TRUE(testing::readFile(landed) == upload);
  EXPECT_EQ(testing::readFile(dir / "home/files/name.ext"), "the first one");
  for (const auto &entry : fs::directory_iterator(dir / "home/files")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".kestro-upload-", 0), std::string::npos);
  }

  // An empty file reads as the header and the end alone, and uploads without a chunk.
  dir.write("outbox/empty.txt", "");
  auto empty = word({"read", (dir / "outbox/empty.txt").string()});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  ASSERT_EQ(errorLines(empty).size(), 2u) << empty.err;
  EXPECT_EQ(errorLines(empty).back(), (json{{"size", 0}}));
  auto emptyUpload =
      word({"upload", (dir / "outbox/empty.txt").string(), (dir / "home/files").string()});
  ASSERT_EQ(emptyUpload.exitCode, 0) << emptyUpload.err;
  EXPECT_EQ(emptyUpload.out, (dir / "home/files/empty.txt").string() + "\n");
  EXPECT_EQ(fs::file_size(dir / "home/files/empty.txt"), 0u);

  // A trashed file is in the user's trash, with the record of where it was.
  EXPECT_EQ(requestJSON("/fs/trash", json{{"path", notes}}), json::object());
  EXPECT_FALSE(fs::exists(notes));
  const fs::path trash = dir / "home/.local/share/Trash";
  EXPECT_EQ(testing::readFile(trash / "files/notes.txt"), "v1");
  const std::string info = testing::readFile(trash / "info/notes.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + FreedesktopTrash::percentEncoded(notes) +
                           "\nDeletionDate=",
                       0),
            0u)
      << info;

  // Disarmed, a write and an upload are locked and change nothing.
  ASSERT_EQ(requestJSON("/arm", json{{"on", false}})["armed"], false);
  auto locked = request("/fs/write", json{{"path", bigPath}, {"content", ""}});
  EXPECT_EQ(locked.exitCode, 1);
  EXPECT_EQ(json::parse(locked.out), (json{{"failure", {{"code", "locked"}}}}));
  EXPECT_EQ(testing::readFile(bigPath), big);
  auto lockedUpload =
      word({"upload", (dir / "outbox/name.ext").string(), (dir / "home/files").string()});
  EXPECT_EQ(lockedUpload.exitCode, 1);
  const std::vector<json> lockedLines = {json{{"failure", {{"code", "locked"}}}}};
  EXPECT_EQ(errorLines(lockedUpload), lockedLines);
  EXPECT_FALSE(fs::exists(dir / "home/files/name 3.ext"));

  // An upload still open when remote control stops is dropped with its temporary file.
  ASSERT_EQ(requestJSON("/arm", json{{"on", true}})["armed"], true);
  const json begun =
      requestJSON("/fs/upload/begin",
                  json{{"dir", (dir / "home/files").string()}, {"name", "late.bin"}, {"size", 10}});
  ASSERT_TRUE(begun.contains("uploadId")) << begun.dump();
  const fs::path temporary =
      dir / "home/files" / (".kestro-upload-" + begun["uploadId"].get<std::string>());
  EXPECT_TRUE(fs::exists(temporary));
  const json stopped =
      send(json{{"kind", "remoteControl"}, {"remoteControl", {{"enabled", false}}}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(temporary); }, 60s));
}

} // namespace
} // namespace kestro::daemon_e2e
