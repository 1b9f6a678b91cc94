// The DeepSeek harness as the daemon runs it for the phone: a `dsh` on PATH (the fake harness,
// which runs the fake ACP agent for `dsh --profile acp` and writes the harness's session logs)
// starts the phone's task, the phone reads its transcript back from the log, and once the
// harness's web service runs on the same home the next prompt and the interrupt go there.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "DaemonFixture.hpp"
#include "PhoneWatch.hpp"
#include "connectors/dsh/DshWebFixture.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
namespace fs = std::filesystem;

// The fake harness on PATH, and a project folder for the phone's tasks.
class DaemonHarnessAcp : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    dsh::harness::fakeDshFolder(dir / "bin");
    fs::create_directories(project);
    const char *path = std::getenv("PATH");
    environment["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  json command(const std::string &kind, json body) {
    return send(json{{"kind", kind}, {kind, std::move(body)}});
  }

  // The statuses the phone was told of for the task, in order.
  static std::vector<std::string> statuses(const PhoneWatch &watch, const std::string &taskId) {
    std::vector<std::string> seen;
    for (const auto &event : watch.events()) {
      if (event.value("kind", "") != "taskUpdated") {
        continue;
      }
      const json task = event.value("task", json::object());
      if (task.value("id", "") == taskId &&
          (seen.empty() || seen.back() != task.value("status", ""))) {
        seen.push_back(task.value("status", ""));
      }
    }
    return seen;
  }

  fs::path harnessHome() const { return dir / "home" / ".dsh"; }
  fs::path project = dir / "home" / "proj";
};

TEST_F(DaemonHarnessAcp, APhoneTaskRunsInTheHarnessAndReadsBackFromItsLog) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  // With a harness program found, nothing is missing.
  ASSERT_TRUE(connectorBecomes("dsh", "status", "ok"));
  PhoneWatch watch(environment, phone, dir.path());
  ASSERT_TRUE(testing::eventually([&] { return !watch.events().empty(); }));

  const json started =
      command("startTask",
              {{"source", "dsh"}, {"projectPath", project.string()}, {"prompt", "hello harness"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string taskId = started["taskId"];
  ASSERT_TRUE(taskId.starts_with("dsh:")) << taskId;
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "completed";
  })) << task(taskId).dump();
  EXPECT_EQ(task(taskId)["origin"], "watch");
  ASSERT_TRUE(testing::eventually([&] {
    const auto seen = statuses(watch, taskId);
    return !seen.empty() && seen.back() == "completed";
  }));
  const auto seen = statuses(watch, taskId);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "running"), seen.end()) << json(seen).dump();

  // The harness wrote the session's log; a record only the log holds reaches the phone.
  const fs::path log = harnessHome() / "sessions" / "fake" / taskId.substr(4) / "session.jsonl";
  ASSERT_TRUE(fs::exists(log));
  std::ofstream(log, std::ios::app)
      << json{{"type", "assistant/message"},
              {"seq", 50},
              {"data",
               {{"message",
                 {{"content",
                   json::array({json{{"type", "text"}, {"text", "noted in the log"}}})}}}}}}
             .dump()
      << '\n';
  const json history = command("fetchMessages", {{"taskId", taskId}});
  EXPECT_EQ(history["ok"], true) << history.dump();
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto &page : watch.pages(taskId)) {
      if (json(page).dump().find("noted in the log") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << json(watch.pages(taskId)).dump();
  const std::string texts = json(watch.pages(taskId).back()).dump();
  EXPECT_NE(texts.find("hello harness"), std::string::npos) << texts;
  EXPECT_NE(texts.find("you said: hello harness"), std::string::npos) << texts;

  // The harness's web service starts on the same home: the session is nowhere else, so the
  // phone's next prompt and its interrupt travel over the web link.
  dsh::harness::writeCredentials(harnessHome());
  dsh::harness::FakeDshWeb service(harnessHome());
  service.control(
      "/debug/script",
      json{{"endpoint", "$events"},
           {"frames", json::array({json{{"type", "item"},
                                        {"streamId", "{stream}"},
                                        {"value", {{"type", "ready"}, {"clientId", "c-7"}}}}})}});
  auto calls = [&](const std::string &method) {
    std::vector<json> found;
    const json requests = service.requests();
    for (const auto &request : requests["rpc"]) {
      if (request["method"] == method) {
        found.push_back(request["envelope"]["payload"]["args"]);
      }
    }
    return found;
  };
  ASSERT_TRUE(testing::eventually([&] { return !calls("session/list").empty(); }));
  const json followed = command("followUp", {{"taskId", taskId}, {"prompt", "over the web"}});
  EXPECT_EQ(followed["ok"], true) << followed.dump();
  ASSERT_EQ(calls("session/prompt").size(), 1u);
  EXPECT_NE(calls("session/prompt")[0].dump().find(taskId.substr(4)), std::string::npos);
  EXPECT_NE(calls("session/prompt")[0].dump().find("over the web"), std::string::npos);
  ASSERT_TRUE(testing::eventually([&] {
    return taskValue(taskId, "status", std::string()) == "running";
  })) << task(taskId).dump();
  const json interrupted = command("interrupt", {{"taskId", taskId}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  ASSERT_EQ(calls("session/cancel").size(), 1u);
  EXPECT_NE(calls("session/cancel")[0].dump().find(taskId.substr(4)), std::string::npos);
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
