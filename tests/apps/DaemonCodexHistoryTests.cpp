// The Codex history on the daemon's road: threads the pinned real `codex` wrote (offline,
// against the fake model provider) in a Codex home that is not ~/.codex reach the phone once the
// daemon's Codex home setting names that folder, their transcripts read back, and the setting
// outlives a restart.

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "host_kit/admin/AdminClient.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonCodexHistory : public DaemonEndToEnd {
protected:
  // Runs `codex exec` once in `project` with `codexHome`, offline, and returns its exit.
  Outcome codexExec(const std::filesystem::path &codexHome, const std::filesystem::path &project,
                    const std::string &prompt) {
    std::filesystem::create_directories(project);
    const auto bin = std::filesystem::path(testing::testAgentProgram("codex")).parent_path();
    auto run = testing::runTool(
        "/usr/bin/env",
        {"-i", "HOME=" + (dir / "home").string(), "CODEX_HOME=" + codexHome.string(),
         "PATH=" + bin.string() + ":/usr/bin:/bin", "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
         project.string(), "codex", "exec", "--skip-git-repo-check", prompt});
    return {run.exitCode, run.out, run.err};
  }

  // The admin socket of the running daemon.
  std::filesystem::path adminSocket() {
    for (const auto &entry : std::filesystem::directory_iterator(support / "run")) {
      if (entry.path().extension() == ".sock") {
        return entry.path();
      }
    }
    ADD_FAILURE() << "the daemon has no admin socket";
    return {};
  }
};

TEST_F(DaemonCodexHistory, ThreadsInAMovedCodexHomeReachThePhoneWithTheirTranscripts) {
  testing::LoopThread loop;
  auto provider = std::make_shared<testing::FakeCodexProvider>(loop.executor());
  loop.run([&] { return provider->start(); });
  const auto codexHome = dir / "elsewhere" / "codex";
  provider->writeConfig(codexHome);
  loop.run(
      [&] { provider->enqueue(testing::FakeCodexProvider::Reply::text("The build is green.")); });
  const auto project = dir / "home" / "proj";
  const Outcome exec = codexExec(codexHome, project, "Check the build");
  ASSERT_EQ(exec.exitCode, 0) << exec.out << exec.err;
  std::string threadId;
  {
    SQLiteDatabase state((codexHome / "state_5.sqlite").string());
    const auto rows = state.query("SELECT id FROM threads");
    ASSERT_EQ(rows.size(), 1u);
    threadId = rows[0].at("id").stringValue().value_or("");
  }
  ASSERT_FALSE(threadId.empty());
  const std::string taskId = "codex:" + threadId;

  // The daemon reads ~/.codex, where there is nothing.
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return connectors().contains("codex"); }));
  EXPECT_TRUE(task(taskId).is_null());

  // The Codex home setting moves to the real program's folder, as the settings window sets it.
  SettingsUpdate update;
  update.codexHome = codexHome.string();
  const AdminResponse moved =
      AdminClient::sendBlocking(AdminRequest(AdminRequest::UpdateSettings{update}), {adminSocket()},
                                std::chrono::seconds(60), Clock::system());
  ASSERT_TRUE(moved.ok) << moved.error.value_or("");

  ASSERT_TRUE(testing::eventually([&] { return !task(taskId).is_null(); })) << json(tasks()).dump();
  const json listed = task(taskId);
  EXPECT_EQ(listed["source"], "codex");
  EXPECT_EQ(listed["title"], "Check the build") << listed.dump();
  EXPECT_EQ(listed["status"], "completed") << listed.dump();
  EXPECT_EQ(listed["lastMessage"], "The build is green.") << listed.dump();
  EXPECT_EQ(listed["projectPath"], project.string()) << listed.dump();

  // The phone reads its transcript from the moved home: the page arrives as an event.
  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));
  const json history = send({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", taskId}}}});
  EXPECT_EQ(history["ok"], true) << history.dump();
  ASSERT_TRUE(testing::eventually([&] { return !watch.pages(taskId).empty(); }))
      << json(watch.events()).dump();
  const json messages = watch.pages(taskId).front();
  std::vector<std::pair<std::string, std::string>> said;
  for (const auto &message : messages) {
    said.emplace_back(message["role"], message["text"]);
  }
  EXPECT_EQ(said, (std::vector<std::pair<std::string, std::string>>{
                      {"user", "Check the build"}, {"agent", "The build is green."}}))
      << messages.dump();

  // The setting is kept: after a restart the thread is listed again. Only snapshots the new
  // daemon published count: the relay keeps the last one of the stopped daemon.
  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const json left = snapshot()["generatedAt"];
  ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
  ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));
  EXPECT_TRUE(testing::eventually([&] {
    const json fresh = snapshot();
    if (!fresh.is_object() || fresh["generatedAt"] == left) {
      return false;
    }
    for (const auto &back : fresh.value("tasks", json::array())) {
      if (back["id"] == taskId) {
        return true;
      }
    }
    return false;
  })) << snapshot().dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
  loop.run([&] { provider->stop(); });
}

} // namespace
} // namespace kestro
