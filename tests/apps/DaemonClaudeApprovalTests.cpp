// A phone task on Claude Code through the daemon, with the fake `claude` first on PATH: the
// permission the program asks over its control channel shows on the phone, and the phone's
// approval reaches the program as an allow carrying the tool's input; a question in a follow-up
// is answered the same way, with the choice keyed by the question's text.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonFakeClaude : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(fake);
    std::filesystem::create_directories(project);
    std::filesystem::create_symlink(testing::builtProgram("fake_claude"), dir / "bin" / "claude");
    environment["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
    environment["FAKE_CLAUDE_DIR"] = fake.string();
  }

  // The lines the fake read on its standard input, across its runs.
  std::vector<json> readLines() {
    std::vector<json> lines;
    std::error_code ec;
    if (!std::filesystem::exists(fake / "log", ec)) {
      return lines;
    }
    std::istringstream log(testing::readFile(fake / "log"));
    for (std::string line; std::getline(log, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("stdin")) {
        lines.push_back(json::parse(entry["stdin"].get<std::string>(), nullptr, false));
      }
    }
    return lines;
  }

  std::filesystem::path fake = dir / "fake-claude";
  std::filesystem::path project = dir / "home" / "proj";
};

TEST_F(DaemonFakeClaude, ThePhonesApprovalAndAnswerReachClaudeOverItsControlChannel) {
  const std::string session = "5f0c3a2e-8b1d-4c6e-9a7f-1e2d3c4b5a69";
  // The first run: the session, the prompt, a permission for `ls` that waits for its answer,
  // then the reply and the end of the turn. The follow-up resumes the session and asks a
  // question instead.
  dir.write("fake-claude/steps", "init=" + session +
                                     " read ask=req-1,toolu_1 say=Listed_the_folder. result eof\n" +
                                     "init read question=req-2,toolu_2 say=Took_B. result eof\n");
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("claude", "available", true));

  const json started =
      send({{"kind", "startTask"},
            {"startTask",
             {{"source", "claude"}, {"projectPath", project.string()}, {"prompt", "list it"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  EXPECT_EQ(taskId, "claude:" + session);

  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingApproval";
  })) << task(taskId).dump();
  const json pending = task(taskId)["pendingRequest"];
  ASSERT_TRUE(pending.is_object()) << task(taskId).dump();
  EXPECT_EQ(pending["kind"], "permission") << pending.dump();
  EXPECT_EQ(pending["summary"], "Bash") << pending.dump();
  EXPECT_NE(pending.value("detail", "").find("ls"), std::string::npos) << pending.dump();
  // Only the prompt was written so far: the program still waits.
  EXPECT_EQ(readLines().size(), 1u);

  const json approved = send(
      {{"kind", "approve"},
       {"approve", {{"taskId", taskId}, {"requestId", pending["id"]}, {"decision", "allow"}}}});
  EXPECT_EQ(approved["ok"], true) << approved.dump();

  // The answer the program read: a control response allowing the tool with its input.
  auto answer = [&](const std::string &requestId) {
    for (const json &line : readLines()) {
      if (line.is_object() && line.value("type", "") == "control_response" &&
          line["response"].value("request_id", "") == requestId) {
        return line;
      }
    }
    return json();
  };
  ASSERT_TRUE(testing::eventually([&] { return answer("req-1").is_object(); }))
      << testing::readFile(fake / "log");
  const json response = answer("req-1")["response"];
  EXPECT_EQ(response["subtype"], "success") << response.dump();
  EXPECT_EQ(response["request_id"], "req-1") << response.dump();
  EXPECT_EQ(response["response"]["behavior"], "allow") << response.dump();
  EXPECT_EQ(response["response"]["updatedInput"], json({{"command", "ls"}})) << response.dump();

  EXPECT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "Listed the folder.") << task(taskId).dump();
  EXPECT_FALSE(task(taskId).contains("pendingRequest")) << task(taskId).dump();

  // A follow-up whose question the phone answers: the program gets the choice keyed by the
  // question's text.
  const json followed =
      send({{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "pick one"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "waitingInput";
  })) << task(taskId).dump();
  const json question = task(taskId)["pendingRequest"];
  ASSERT_EQ(question.value("questions", json::array()).size(), 1u) << question.dump();
  const json answered = send({{"kind", "approve"},
                              {"approve",
                               {{"taskId", taskId},
                                {"requestId", question["id"]},
                                {"decision", "allow"},
                                {"answers", {{question["questions"][0]["id"], {"B"}}}}}}});
  EXPECT_EQ(answered["ok"], true) << answered.dump();
  ASSERT_TRUE(testing::eventually([&] { return answer("req-2").is_object(); }))
      << testing::readFile(fake / "log");
  const json chosen = answer("req-2")["response"]["response"];
  EXPECT_EQ(chosen["behavior"], "allow") << chosen.dump();
  EXPECT_EQ(chosen["updatedInput"]["answers"], json({{"Which?", "B"}})) << chosen.dump();
  EXPECT_EQ(chosen["updatedInput"]["questions"][0]["question"], "Which?") << chosen.dump();
  EXPECT_TRUE(testing::eventually([&] {
    const json now = task(taskId);
    return now.value("status", "") == "completed" && now.value("lastMessage", "") == "Took B.";
  })) << task(taskId).dump();
  // The follow-up resumed the session the phone's task started.
  const std::string log = testing::readFile(fake / "log");
  EXPECT_NE(log.find("\"--resume=" + session + "\""), std::string::npos) << log;

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
