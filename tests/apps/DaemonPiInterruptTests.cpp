// A Pi turn the phone interrupted stays interrupted on the real pinned pi: its session file ends
// with the prompt and no abort entry, and the session reader, which takes such a file for a turn
// still running, must not bring the turn back once the connector has let go of the task. A long
// prompt reaches pi whole without showing in the process list.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonFixture.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
using ChatReply = testing::FakeChatProvider::Reply;

class DaemonPiInterrupt : public DaemonSessionConnectors {
protected:
  void SetUp() override {
    DaemonSessionConnectors::SetUp();
    loop.run([&] { provider.start(); });
    provider.writePiConfig(dir / "home" / ".pi" / "agent");
    std::filesystem::create_symlink(testing::testAgentProgram("pi"), dir / "bin" / "pi");
    // Pi's first start on a loaded machine reads its whole module tree from disk; one run before
    // the daemon keeps that out of the connector's wait for the session id.
    ASSERT_EQ(kestro({"--version"}, (dir / "bin" / "pi").string()).exitCode, 0);
  }
  void TearDown() override {
    DaemonSessionConnectors::TearDown();
    loop.run([&] { provider.stop(); });
  }

  // Writes a Pi session of the desktop's own and waits until the phone lists it: the session
  // reader has read every session file once more since.
  void awaitReaderPass(int round) {
    const std::string id = "marker-" + std::to_string(round);
    dir.write("home/.pi/agent/sessions/--marker--/2026-12-17T01-49-08-571Z_" + id + ".jsonl",
              R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":")" +
                  "2026-12-17T01:49:08.571Z" + R"(","cwd":")" + project.string() + "\"}\n");
    ASSERT_TRUE(testing::eventually([&] { return tasks().contains("pi:" + id); }))
        << json(tasks()).dump();
  }

  testing::LoopThread loop;
  testing::FakeChatProvider provider{loop.executor()};
};

TEST_F(DaemonPiInterrupt, AnInterruptedTurnStaysEndedAfterTheReaderTakesOver) {
  loop.run([&] {
    provider.enqueue(ChatReply::text("Hi."));
    provider.enqueue(ChatReply::hold());
    provider.enqueue(ChatReply::text("Back again."));
  });
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("pi", "available", true));

  // Pi writes its session file once a turn has an answer: the first turn makes it.
  const json started = command(
      "startTask", {{"source", "pi"}, {"projectPath", project.string()}, {"prompt", "hello"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  const json followed = command("followUp", {{"taskId", taskId}, {"prompt", "think hard"}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  // The model is asked: the prompt is in the session file.
  ASSERT_TRUE(testing::eventually(
      [&] { return loop.run([&] { return provider.requests().size(); }) == 2; }));
  const json interrupted = command("interrupt", {{"taskId", taskId}});
  ASSERT_EQ(interrupted["ok"], true) << interrupted.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "interrupted";
  })) << task(taskId).dump();

  // The run ends, the connector lets go a second later, and the reader reads the files every
  // few seconds: three passes of the reader go by.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_NO_FATAL_FAILURE(awaitReaderPass(round));
    const json shown = task(taskId);
    EXPECT_EQ(shown.value("status", ""), "interrupted") << shown.dump();
    EXPECT_EQ(shown.value("origin", ""), "watch") << shown.dump();
    EXPECT_EQ(shown.value("controllable", false), true) << shown.dump();
  }
  EXPECT_EQ(status().value("runningTasks", -1), 0) << status().dump();

  // The phone goes on with the session.
  const json again = command("followUp", {{"taskId", taskId}, {"prompt", "and now?"}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_TRUE(testing::eventually([&] {
    const json now = task(taskId);
    return now.value("status", "") == "completed" && now.value("lastMessage", "") == "Back again.";
  })) << task(taskId).dump();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// The command lines of the processes working in that folder, as `ps` shows them to any user.
std::vector<std::string> commandLinesIn(const std::filesystem::path &folder) {
  std::vector<std::string> lines;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "cwd", error) != folder) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    lines.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return lines;
}

// A prompt of 200 KB from the phone reaches the model whole while no process list shows it; once
// the session's folder is removed, a follow-up is refused before pi is started.
TEST_F(DaemonPiInterrupt, ALongPromptReachesPiWholeAndOutOfSightAndAGoneFolderIsRefused) {
  loop.run([&] {
    provider.enqueue(ChatReply::text("Hi."));
    provider.enqueue(ChatReply::hold());
  });
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("pi", "available", true));
  // Pi writes its session file once a turn has an answer: the first turn makes it.
  const json started = command(
      "startTask", {{"source", "pi"}, {"projectPath", project.string()}, {"prompt", "hello"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  std::string prompt = "BEGIN-5c1d ";
  while (prompt.size() < 200 * 1024) {
    prompt += "naïve 提示 words ";
  }
  prompt += "END-5c1d";
  const json followed = command("followUp", {{"taskId", taskId}, {"prompt", prompt}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] { return loop.run([&] { return provider.held(); }) == 1; }));
  const auto lines = commandLinesIn(project);
  EXPECT_FALSE(lines.empty());
  for (const auto &line : lines) {
    EXPECT_EQ(line.find("5c1d"), std::string::npos) << line.substr(0, 200);
  }
  const std::string asked = loop.run([&] { return provider.requests().back(); });
  EXPECT_NE(asked.find("BEGIN-5c1d naïve"), std::string::npos);
  EXPECT_NE(asked.find("words END-5c1d\""), std::string::npos);
  ASSERT_EQ(command("interrupt", {{"taskId", taskId}})["ok"], true);
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "interrupted";
  })) << task(taskId).dump();

  std::filesystem::remove_all(project);
  const auto before = loop.run([&] { return provider.requests().size(); });
  const json gone = sendRefused(
      {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "go on"}}}});
  EXPECT_EQ(gone.value("error", ""), "项目目录不存在：" + project.string()) << gone.dump();
  EXPECT_EQ(loop.run([&] { return provider.requests().size(); }), before);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
