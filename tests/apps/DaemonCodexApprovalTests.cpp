// The pinned real `codex` through the daemon, its model the loopback Responses stand-in: a phone
// task whose approval the phone answers twice still leaves the next approval to the phone and
// finishes, the phone never sees the turn idle on its way to completed, and a start in a folder
// that is not there is refused before codex is asked.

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

} // namespace
} // namespace kestro
