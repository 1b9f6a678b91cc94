// The pinned real `opencode` through the daemon's ACP connector (`opencode acp`), its model the
// loopback OpenAI-compatible stand-in. A phone task whose command waits for the phone's approval
// and runs once approved, a follow-up in which OpenCode calls a `kestro` task tool, and the
// history OpenCode wrote into its own database read back by the OpenCode history reader, both
// directly and through the daemon for the phone, including a session run at the desk.
//
// OpenCode is kept off the network: no model list download, no update check, no default plugins,
// and npm (which it runs to install its plugin package) offline against a closed loopback port.

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"
#include "TaskTokenSight.hpp"

#include <gtest/gtest.h>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "connectors/opencode/OpenCodeSessionReader.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
using ChatReply = testing::FakeChatProvider::Reply;

// A real turn of OpenCode starts a program of 200 MB; on a loaded machine with two cores that
// takes many seconds.
constexpr std::chrono::seconds openCodeTurnBound{180};

class DaemonRealOpenCode : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(program(), dir / "bin" / "opencode");
    environment["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    for (const auto &[name, value] : offline) {
      environment[name] = value;
    }
    loop.run([&] {
      provider->start();
      // OpenCode asks for a title of each new session without offering tools.
      provider->sideReply = ChatReply::text("A title");
    });
    provider->writeOpenCodeConfig(dir / "config" / "opencode");
  }
  void TearDown() override {
    DaemonEndToEnd::TearDown();
    loop.run([&] { provider->stop(); });
  }

  // The pinned OpenCode program for this machine.
  static std::string program() {
    const auto path = std::filesystem::path(testing::testAgentsDirectory()) / "node_modules" /
                      "opencode-linux-x64" / "bin" / "opencode";
    if (!std::filesystem::exists(path)) {
      throw std::runtime_error("the pinned opencode is not installed at " + path.string() +
                               "; run scripts/setup");
    }
    return path.string();
  }

  // Where OpenCode keeps its history under the test's XDG_DATA_HOME.
  std::filesystem::path database() const { return dir / "data" / "opencode" / "opencode.db"; }

  void enqueue(std::vector<ChatReply> replies) {
    loop.run([&] {
      for (auto &reply : replies) {
        provider->enqueue(std::move(reply));
      }
    });
  }
  std::vector<std::string> requests() {
    return loop.run([&] { return provider->requests(); });
  }

  std::string status(const std::string &taskId) {
    return taskValue(taskId, "status", std::string());
  }

  // `up`, pairing, and OpenCode's connector ready on the phone.
  void upPairAndWaitForOpenCode() {
    ASSERT_NO_FATAL_FAILURE(upAndPair());
    ASSERT_TRUE(connectorBecomes("acp", "status", "ok", openCodeTurnBound));
  }

  // `up`, pairing, and a phone task whose turn waits for the phone to allow `touch never.txt`.
  void startATurnWaitingForItsCommand(std::string &taskId) {
    enqueue({ChatReply::toolCall(
        "bash", json({{"command", "touch never.txt"}, {"description", "Touch"}}).dump())});
    ASSERT_NO_FATAL_FAILURE(upPairAndWaitForOpenCode());
    const json started = send({{"kind", "startTask"},
                               {"startTask",
                                {{"source", "acp"},
                                 {"connectorId", "opencode"},
                                 {"projectPath", project.string()},
                                 {"prompt", "touch the file"}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    taskId = started["taskId"];
    ASSERT_TRUE(
        testing::eventually([&] { return status(taskId) == "waitingApproval"; }, openCodeTurnBound))
        << task(taskId).dump();
  }

  // The page of the task's transcript the phone receives when it asks for it.
  json phonePage(const std::string &taskId) {
    PhoneWatch watch(environment, phone, dir.path());
    EXPECT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));
    const json history = send({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", taskId}}}});
    EXPECT_EQ(history["ok"], true) << history.dump();
    EXPECT_TRUE(testing::eventually([&] { return !watch.pages(taskId).empty(); }))
        << json(watch.events()).dump();
    const auto pages = watch.pages(taskId);
    return pages.empty() ? json::array() : json(pages.back());
  }

  const std::map<std::string, std::string> offline = {
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},         {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},      {"npm_config_offline", "true"},
      {"npm_config_registry", "http://127.0.0.1:9/"},
  };
  testing::LoopThread loop;
  std::shared_ptr<testing::FakeChatProvider> provider =
      std::make_shared<testing::FakeChatProvider>(loop.executor());
  std::filesystem::path project = dir / "home" / "proj";
};

TEST_F(DaemonRealOpenCode, APhoneTaskAsksThePhoneFollowsUpWithATaskToolAndIsReadFromItsDatabase) {
  // The turn says something before its command and something after it: its last message is
  // what it said last.
  enqueue({ChatReply::toolCall("bash",
                               json({{"command", "printf made > made.txt && echo OUTPUT-5e2"},
                                     {"description", "Make the file"}})
                                   .dump(),
                               "Running a command first."),
           ChatReply::text("Made the file.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForOpenCode());

  const json started = send({{"kind", "startTask"},
                             {"startTask",
                              {{"source", "acp"},
                               {"connectorId", "opencode"},
                               {"projectPath", project.string()},
                               {"prompt", "make the file"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(taskId.starts_with("acp:opencode:ses_")) << taskId;

  // The command waits for the phone.
  ASSERT_TRUE(
      testing::eventually([&] { return status(taskId) == "waitingApproval"; }, openCodeTurnBound))
      << task(taskId).dump();
  const json pending = task(taskId)["pendingRequest"];
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  EXPECT_NE(pending.dump().find("made.txt"), std::string::npos) << pending.dump();
  EXPECT_FALSE(std::filesystem::exists(project / "made.txt"));
  const json approved = send(
      {{"kind", "approve"},
       {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", "allow"}}}});
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json now = task(taskId);
        return now.value("status", "") == "completed" &&
               now.value("lastMessage", "") == "Made the file.";
      },
      openCodeTurnBound))
      << task(taskId).dump();
  EXPECT_EQ(task(taskId)["origin"], "watch") << task(taskId).dump();
  EXPECT_EQ(testing::readFile(project / "made.txt"), "made");
  // The command's output went back to the model.
  ASSERT_GE(requests().size(), 2u);
  EXPECT_NE(requests().back().find("OUTPUT-5e2"), std::string::npos) << requests().back();

  // The follow-up goes on in the same session; OpenCode calls the task tool the connector gave
  // the session, and the link reaches the phone.
  enqueue({ChatReply::toolCall(
               "kestro_share_link",
               json({{"url", "https://example.com/pull/8"}, {"title", "The change"}}).dump()),
           ChatReply::text("Shared the change.")});
  const json followed =
      send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "share it"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json now = task(taskId);
        return now.value("status", "") == "completed" &&
               now.value("lastMessage", "") == "Shared the change." &&
               now.value("artifacts", json::array()).size() == 1;
      },
      openCodeTurnBound))
      << task(taskId).dump() << "\n"
      << requests().back();
  const json artifact = task(taskId)["artifacts"][0];
  EXPECT_EQ(artifact["kind"], "link") << artifact.dump();
  EXPECT_EQ(artifact["url"], "https://example.com/pull/8") << artifact.dump();
  EXPECT_NE(requests().back().find("Shared with the user"), std::string::npos) << requests().back();
  expectTokenOnlyInEnvironment({dir.path()});

  // The history reader on the database OpenCode wrote: the session with both turns, the command
  // as a tool entry.
  const std::string sessionId = taskId.substr(std::string("acp:opencode:").size());
  ASSERT_TRUE(std::filesystem::exists(database()));
  opencode::OpenCodeSessionReader reader(database());
  const auto scan = reader.scan(std::chrono::system_clock::now());
  ASSERT_EQ(scan.tasks.size(), 1u);
  EXPECT_EQ(scan.tasks[0].id, taskId);
  EXPECT_EQ(scan.tasks[0].projectPath, project.string());
  EXPECT_EQ(scan.tasks[0].status, TaskStatus::completed);
  EXPECT_EQ(scan.tasks[0].lastMessage, "Shared the change.");
  SQLiteDatabase opened(database().string(), true);
  const TranscriptPage page = opencode::OpenCodeSessionReader::readEntries(opened, sessionId, 40);
  std::vector<std::pair<Message::Role, std::string>> said;
  for (const auto &entry : page.entries) {
    said.emplace_back(entry.message.role, entry.message.text);
  }
  ASSERT_GE(said.size(), 4u);
  EXPECT_EQ(said.front(), std::make_pair(Message::Role::user, std::string("make the file")));
  EXPECT_EQ(said.back(), std::make_pair(Message::Role::agent, std::string("Shared the change.")));
  for (const std::string text : {"Running a command first.", "Made the file."}) {
    EXPECT_NE(std::find(said.begin(), said.end(), std::make_pair(Message::Role::agent, text)),
              said.end())
        << text;
  }
  EXPECT_NE(std::find_if(said.begin(), said.end(),
                         [](const auto &entry) {
                           return entry.first == Message::Role::tool &&
                                  entry.second.find("made.txt") != std::string::npos;
                         }),
            said.end());

  // The phone's page of the finished session is the one read from OpenCode's database.
  const json phone = phonePage(taskId);
  ASSERT_EQ(phone.size(), page.entries.size()) << phone.dump();
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    EXPECT_EQ(phone[i]["id"], page.entries[i].message.id) << phone.dump();
  }

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealOpenCode, AnInterruptWhileACommandWaitsForThePhoneEndsTheTurnInterrupted) {
  std::string taskId;
  ASSERT_NO_FATAL_FAILURE(startATurnWaitingForItsCommand(taskId));

  const json interrupted = send({{"kind", "interrupt"}, {"interrupt", {{"taskId", taskId}}}});
  ASSERT_EQ(interrupted["ok"], true) << interrupted.dump();
  ASSERT_TRUE(
      testing::eventually([&] { return status(taskId) == "interrupted"; }, openCodeTurnBound))
      << task(taskId).dump();
  // OpenCode's own record of the turn, which the daemon reads every few seconds, reads the same
  // once OpenCode has written it down; so does the daemon's after it has read it.
  const auto readBack = [&] {
    const auto scan =
        opencode::OpenCodeSessionReader(database()).scan(std::chrono::system_clock::now());
    return scan.tasks.size() == 1 ? scan.tasks[0].status : TaskStatus::running;
  };
  EXPECT_TRUE(testing::eventually([&] { return readBack() == TaskStatus::interrupted; },
                                  openCodeTurnBound));
  EXPECT_EQ(status(taskId), "interrupted") << task(taskId).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "never.txt"));
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// `down` with a command waiting for the phone: OpenCode ends with the daemon and never writes
// the step's end, so its database reads it as running for minutes. The task the daemon saw cut
// reads interrupted after `up` and takes a follow-up at once; once its folder is removed, a
// follow-up is refused before OpenCode is asked.
TEST_F(DaemonRealOpenCode, ATurnCutWithACommandWaitingTakesAFollowUpAtOnceAfterARestart) {
  std::string taskId;
  ASSERT_NO_FATAL_FAILURE(startATurnWaitingForItsCommand(taskId));

  ASSERT_EQ(kestro({"down"}).exitCode, 0);
  const json back = listedAfterRestart(taskId);
  EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok", openCodeTurnBound));
  // OpenCode's own record still reads the cut step as under way.
  const auto scan =
      opencode::OpenCodeSessionReader(database()).scan(std::chrono::system_clock::now());
  ASSERT_EQ(scan.tasks.size(), 1u);
  EXPECT_NE(scan.tasks[0].status, TaskStatus::interrupted);

  enqueue({ChatReply::text("Went on.")});
  const json followed =
      send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "go on"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json now = task(taskId);
        return now.value("status", "") == "completed" && now.value("lastMessage", "") == "Went on.";
      },
      openCodeTurnBound))
      << task(taskId).dump();
  EXPECT_FALSE(std::filesystem::exists(project / "never.txt"));

  std::filesystem::remove_all(project);
  const auto asked = requests().size();
  const json gone = sendRefused(
      {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "once more"}}}});
  EXPECT_EQ(gone.value("error", ""), "项目目录不存在：" + project.string()) << gone.dump();
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonRealOpenCode, ASessionRunAtTheDeskReachesThePhoneFromOpenCodesDatabase) {
  enqueue({ChatReply::text("Hello from the desk.")});
  ASSERT_NO_FATAL_FAILURE(upPairAndWaitForOpenCode());

  // `opencode run` in a terminal, outside the daemon (it quotes a word that holds a blank).
  const Outcome desk = KestroChild({"run", "--dir", project.string(), "say", "hello"}, environment,
                                   dir.path(), program())
                           .wait();
  ASSERT_EQ(desk.exitCode, 0) << desk.out << desk.err;
  ASSERT_TRUE(std::filesystem::exists(database()));
  const auto scan =
      opencode::OpenCodeSessionReader(database()).scan(std::chrono::system_clock::now());
  ASSERT_EQ(scan.tasks.size(), 1u);
  const std::string taskId = scan.tasks[0].id;

  // The daemon scans OpenCode's database every few seconds; a scan during the run saw less.
  json seen;
  ASSERT_TRUE(testing::eventually(
      [&] {
        seen = task(taskId);
        return seen.is_object() && seen.value("lastMessage", "") == "Hello from the desk.";
      },
      openCodeTurnBound))
      << json(tasks()).dump();
  EXPECT_EQ(seen["origin"], "desktop") << seen.dump();
  EXPECT_EQ(seen["connectorId"], "opencode") << seen.dump();
  EXPECT_EQ(seen["projectPath"], project.string()) << seen.dump();

  const json page = phonePage(taskId);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.front()["text"], "say hello") << page.dump();
  EXPECT_EQ(page.back()["text"], "Hello from the desk.") << page.dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
