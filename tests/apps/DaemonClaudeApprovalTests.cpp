// A phone task on Claude Code through the daemon, with the fake `claude` first on PATH: the
// permission the program asks over its control channel shows on the phone, and the phone's
// approval reaches the program as an allow carrying the tool's input.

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

TEST_F(DaemonFakeClaude, APermissionShowsOnThePhoneAndItsApprovalReachesClaudeAsAnAllow) {
  const std::string session = "5f0c3a2e-8b1d-4c6e-9a7f-1e2d3c4b5a69";
  // Every run: the session, the prompt, a permission for `ls` that waits for its answer, then
  // the reply and the end of the turn.
  dir.write("fake-claude/steps",
            "init=" + session + " read ask=req-1,toolu_1 say=Listed_the_folder. result eof\n");
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = connectors();
    return listed.contains("claude") && listed["claude"].value("available", false);
  })) << json(connectors()).dump();

  const json started =
      send({{"kind", "startTask"},
            {"startTask",
             {{"source", "claude"}, {"projectPath", project.string()}, {"prompt", "list it"}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  EXPECT_EQ(taskId, "claude:" + session);

  ASSERT_TRUE(testing::eventually([&] {
    return task(taskId).value("status", "") == "waitingApproval";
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
  auto answer = [&] {
    for (const json &line : readLines()) {
      if (line.is_object() && line.value("type", "") == "control_response") {
        return line;
      }
    }
    return json();
  };
  ASSERT_TRUE(testing::eventually([&] { return answer().is_object(); }))
      << testing::readFile(fake / "log");
  const json response = answer()["response"];
  EXPECT_EQ(response["subtype"], "success") << response.dump();
  EXPECT_EQ(response["request_id"], "req-1") << response.dump();
  EXPECT_EQ(response["response"]["behavior"], "allow") << response.dump();
  EXPECT_EQ(response["response"]["updatedInput"], json({{"command", "ls"}})) << response.dump();

  EXPECT_TRUE(testing::eventually([&] { return task(taskId).value("status", "") == "completed"; }))
      << task(taskId).dump();
  EXPECT_EQ(task(taskId)["lastMessage"], "Listed the folder.") << task(taskId).dump();
  EXPECT_FALSE(task(taskId).contains("pendingRequest")) << task(taskId).dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
