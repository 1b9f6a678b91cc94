// The pinned real `codex` through the daemon, its model the loopback Responses stand-in: a phone
// task whose approval the phone answers twice still leaves the next approval to the phone and
// finishes, the phone never sees the turn idle on its way to completed, and a start in a folder
// that is not there is refused before codex is asked; a late answer to a request cut by a
// restart never settles the agent's next request.

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;
using CodexReply = testing::FakeCodexProvider::Reply;

class DaemonCodexApprovals : public DaemonRealCodex {
protected:
  static json startTask(const std::filesystem::path &folder, const std::string &prompt) {
    return {
        {"kind", "startTask"},
        {"startTask", {{"source", "codex"}, {"projectPath", folder.string()}, {"prompt", prompt}}}};
  }
  static json approve(const std::string &taskId, const json &requestId) {
    return {{"kind", "approve"},
            {"approve", {{"taskId", taskId}, {"requestId", requestId}, {"decision", "allow"}}}};
  }
  // The request the task waits on, once it waits on one other than `answered`.
  json waitingRequest(const std::string &taskId, const json &answered = json()) {
    json pending;
    EXPECT_TRUE(testing::eventually(
        [&] {
          const json now = task(taskId);
          if (!now.is_object()) {
            return false;
          }
          pending = now.value("pendingRequest", json());
          return now.value("status", "") == "waitingApproval" && pending.is_object() &&
                 pending["id"] != answered;
        },
        codexTurnBound))
        << task(taskId).dump();
    return pending;
  }
};

TEST_F(DaemonCodexApprovals, AnApprovalAnsweredTwiceLeavesTheNextOneToThePhone) {
  loop.run([&] {
    provider->enqueue(CodexReply::escalatedCommand("touch first", "to mark it"));
    provider->enqueue(CodexReply::escalatedCommand("touch second", "to mark it again"));
    provider->enqueue(CodexReply::text("All done."));
  });
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return appServerGroup().has_value(); }));
  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));

  const auto gone = dir / "home" / "gone";
  const json refused = sendRefused(startTask(gone, "mark it"));
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "项目目录不存在：" + gone.string()) << refused.dump();
  EXPECT_FALSE(std::filesystem::exists(gone));

  const json started = send(startTask(project, "mark it"));
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  const json first = waitingRequest(taskId);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(send(approve(taskId, first["id"]))["ok"], true);
  const json second = waitingRequest(taskId, first["id"]);
  ASSERT_TRUE(second.is_object());

  // The phone answers the first request again: refused, and the second still waits.
  const json again = sendRefused(approve(taskId, first["id"]));
  EXPECT_EQ(again["ok"], false) << again.dump();
  EXPECT_NE(again.value("error", "").find("已失效"), std::string::npos) << again.dump();
  const json waiting = task(taskId);
  EXPECT_EQ(waiting.value("status", ""), "waitingApproval") << waiting.dump();
  EXPECT_EQ(waiting["pendingRequest"]["id"], second["id"]) << waiting.dump();
  EXPECT_EQ(waiting.value("controllable", false), true) << waiting.dump();

  EXPECT_EQ(send(approve(taskId, second["id"]))["ok"], true);
  EXPECT_TRUE(testing::eventually(
      [&] {
        const json now = task(taskId);
        return now.value("status", "") == "completed" &&
               now.value("lastMessage", "") == "All done.";
      },
      codexTurnBound))
      << task(taskId).dump();
  EXPECT_TRUE(std::filesystem::exists(project / "first"));
  EXPECT_TRUE(std::filesystem::exists(project / "second"));
  // The turn's updates as the phone got them, up to its end: none of them idle.
  auto updates = [&] {
    std::vector<std::string> statuses;
    for (const auto &event : watch.events()) {
      if (event.value("kind", "") == "taskUpdated" && event["task"].value("id", "") == taskId) {
        statuses.push_back(event["task"].value("status", ""));
      }
    }
    return statuses;
  };
  ASSERT_TRUE(testing::eventually([&] {
    const auto seen = updates();
    return std::find(seen.begin(), seen.end(), "completed") != seen.end();
  })) << json(updates()).dump();
  const auto seen = updates();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "idle"), seen.end()) << json(seen).dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

// Across `down` and `up` with an approval pending, each app-server numbers its requests from 0:
// the agent's next request carries the number of the cut one, and the phone's late answer to the
// cut one, allow or deny, is refused and never settles it.
TEST_F(DaemonCodexApprovals, ALateAnswerToARequestCutByARestartNeverLandsOnTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return appServerGroup().has_value(); }));
  auto answer = [&](const std::string &taskId, const json &requestId, const std::string &decision) {
    return json({{"kind", "approve"},
                 {"approve",
                  {{"taskId", taskId}, {"requestId", requestId}, {"decision", decision}}}});
  };
  std::string taskId;
  int round = 0;
  for (const std::string late : {"allow", "deny"}) {
    SCOPED_TRACE("a late " + late);
    ++round;
    const std::string cutFile = "cut-" + std::to_string(round);
    const std::string nextFile = "next-" + std::to_string(round);
    loop.run([&] {
      provider->enqueue(CodexReply::escalatedCommand("touch " + cutFile, "to mark it"));
      provider->enqueue(CodexReply::escalatedCommand("touch " + nextFile, "to mark it"));
      provider->enqueue(CodexReply::text("Marked."));
    });
    if (taskId.empty()) {
      const json started = send(startTask(project, "mark it"));
      ASSERT_EQ(started["ok"], true) << started.dump();
      taskId = started["taskId"];
    } else {
      const json followed = send(
          {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "mark it"}}}});
      ASSERT_EQ(followed["ok"], true) << followed.dump();
    }
    const json cut = waitingRequest(taskId);
    ASSERT_TRUE(cut.is_object());

    ASSERT_EQ(kestro({"down"}).exitCode, 0);
    const json back = listedAfterRestart(taskId);
    EXPECT_EQ(back.value("status", ""), "interrupted") << back.dump();
    const json followed = send(
        {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "go on"}}}});
    ASSERT_EQ(followed["ok"], true) << followed.dump();
    const json next = waitingRequest(taskId, cut["id"]);
    ASSERT_TRUE(next.is_object());
    EXPECT_NE(next["id"], cut["id"]);

    const json refused = sendRefused(answer(taskId, cut["id"], late));
    EXPECT_EQ(refused.value("error", ""), "审批请求 " + cut["id"].get<std::string>() +
                                              " 已失效：所属轮次已经结束，或者它已经被回答过了")
        << refused.dump();
    const json waiting = task(taskId);
    EXPECT_EQ(waiting.value("status", ""), "waitingApproval") << waiting.dump();
    EXPECT_EQ(waiting["pendingRequest"]["id"], next["id"]) << waiting.dump();
    EXPECT_FALSE(std::filesystem::exists(project / nextFile));

    EXPECT_EQ(send(answer(taskId, next["id"], "allow"))["ok"], true);
    EXPECT_TRUE(testing::eventually(
        [&] {
          const json now = task(taskId);
          return now.value("status", "") == "completed" &&
                 now.value("lastMessage", "") == "Marked.";
        },
        codexTurnBound))
        << task(taskId).dump();
    EXPECT_TRUE(std::filesystem::exists(project / nextFile));
    EXPECT_FALSE(std::filesystem::exists(project / cutFile));
  }

  // The folder goes away: a follow-up is refused as a start there would be.
  std::filesystem::remove_all(project);
  const json gone = sendRefused(
      {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "once more"}}}});
  EXPECT_EQ(gone.value("error", ""), "项目目录不存在：" + project.string()) << gone.dump();
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
