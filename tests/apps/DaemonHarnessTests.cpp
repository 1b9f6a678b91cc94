// The DeepSeek harness connector inside the daemon: the harness's sessions on this computer reach
// the phone, and its health says what is missing.
#include <chrono>
#include <filesystem>

#include "DaemonFixture.hpp"
#include "connectors/dsh/DshWebFixture.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
namespace fs = std::filesystem;

// A home whose harness folder holds a plain and a compressed session.
class DaemonHarness : public DaemonEndToEnd {
protected:
  // The session files are on disk before a test calls upAndPair, so the daemon finds them at
  // startup.
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    // Two minutes back leaves room for the cache's later stamp, which is then still in the past.
    const auto recent = std::chrono::system_clock::now() - std::chrono::minutes(2);
    const auto plain = dir.write("home/.dsh/sessions/g1/plain-1/session.jsonl",
                                 R"({"type":"session","id":"plain-1","cwd":"/work/plain"})"
                                 "\n"
                                 R"({"type":"turn/start","seq":1})"
                                 "\n");
    // Writing a file stamps it with the current time, so the time is set afterwards;
    // last_write_time takes file_clock times, hence the conversion.
    fs::last_write_time(plain, std::chrono::file_clock::from_sys(recent));
    // The compressed log is described by the harness's projection cache, newer than the log.
    const auto packed = dir.write("home/.dsh/sessions/g1/packed-2/session.jsonl.zstd", "\x28\xb5");
    fs::last_write_time(packed, std::chrono::file_clock::from_sys(recent));
    // The packed log holds two bytes and no readable record, so the title and folder the test
    // expects can come only from this entry, matched by the file name packed-2.
    const auto cache = dir.write(
        "home/.dsh/storages/session_projcache/sessions/packed-2.json",
        R"({"record":{"identity":{"cwd":"/work/packed"},"rows":{"title":{"val":"Packed"}}}})");
    fs::last_write_time(cache, std::chrono::file_clock::from_sys(recent + std::chrono::seconds(1)));
  }
};

// The fixture adds session files but no dsh program, which is why the sessions are listed yet
// cannot be controlled.
TEST_F(DaemonHarness, TheHarnessSessionsReachThePhoneAndTheMissingProgramIsReported) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  // Both ids must appear in the same snapshot; a task id is "dsh:" plus the session id.
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = tasks();
    return listed.contains("dsh:plain-1") && listed.contains("dsh:packed-2");
  }));
  const json packed = task("dsh:packed-2");
  EXPECT_EQ(packed["title"], "Packed");
  EXPECT_EQ(packed["projectPath"], "/work/packed");
  EXPECT_EQ(packed["source"], "dsh");
  EXPECT_EQ(packed["controllable"], false);
  EXPECT_EQ(task("dsh:plain-1")["projectPath"], "/work/plain");

  ASSERT_TRUE(connectorBecomes("dsh", "status", "degraded"));
  // The message says the dsh executable was not found, so the computer's sessions can only be
  // viewed.
  EXPECT_EQ(connectors()["dsh"]["lastError"], "没找到 dsh 可执行文件，只能看电脑上的会话");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

TEST_F(DaemonHarness, AnApprovalAndAnInterruptTravelOverTheHarnessWebService) {
  namespace web = dsh::harness;
  const auto home = dir / "home" / ".dsh";
  // Credentials, service and scripted replies are all in place before upAndPair starts the daemon.
  web::writeCredentials(home);
  web::FakeDshWeb service(home);
  const auto updated =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - std::chrono::minutes(1)).time_since_epoch())
          .count();
  service.control("/debug/sessions",
                  json::array({json{{"sessionId", "web-1"},
                                    {"cwd", "/work/web"},
                                    {"projections", {{"values", {{"title", "On the web"}}}}},
                                    {"updatedAt", updated}}}));
  // The first frame on the event stream hands out client id c-9, which the approval's result must
  // carry back.
  service.control(
      "/debug/script",
      json{{"endpoint", "$events"},
           {"frames", json::array({json{{"type", "item"},
                                        {"streamId", "{stream}"},
                                        {"value", {{"type", "ready"}, {"clientId", "c-9"}}}}})}});
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] { return taskValue("dsh:web-1", "controllable", false); }));
  EXPECT_EQ(task("dsh:web-1")["title"], "On the web");

  // Pushes a frame to a running stream. The id is spelled out here, unlike the {stream}
  // placeholder above, so it has to match the daemon's own event stream.
  auto events = [&](const json &value) {
    service.control(
        "/debug/send",
        json{{"frames",
              json::array({json{{"type", "item"}, {"streamId", "kestro-1"}, {"value", value}}})}});
  };
  // The agentId picks the task dsh:web-1, and the eventId e-1 is what the phone sends back as
  // requestId.
  events(json{{"type", "waterfall"},
              {"eventId", "e-1"},
              {"agentId", "web-1"},
              {"event", "approval/request"},
              {"request", {{"toolName", "Edit"}, {"reason", "write the file"}}}});
  ASSERT_TRUE(testing::eventually(
      [&] { return taskValue("dsh:web-1", "status", std::string()) == "waitingApproval"; }));
  // The kind is also the key of the body: "approve" gives {"kind":"approve","approve":{...}}.
  auto command = [&](const std::string &kind, json body) {
    return send(json{{"kind", kind}, {kind, std::move(body)}});
  };
  const json approved =
      command("approve", {{"taskId", "dsh:web-1"}, {"requestId", "e-1"}, {"decision", "allow"}});
  EXPECT_EQ(approved["ok"], true) << approved.dump();
  auto calls = [&](const std::string &method) {
    std::vector<json> found;
    // The named copy keeps the parsed requests alive while the loop walks a reference into them.
    const json requests = service.requests();
    for (const auto &request : requests["rpc"]) {
      if (request["method"] == method) {
        found.push_back(request["envelope"]["payload"]["args"]);
      }
    }
    return found;
  };
  // There is no polling here: the call must already be recorded once the approve reply is back.
  // The assert also guards the [0] below.
  ASSERT_EQ(calls("$events/result").size(), 1u);
  // The phone's "allow" reaches the harness as "allowed-once".
  EXPECT_EQ(calls("$events/result")[0]["outcome"]["value"], "allowed-once");
  EXPECT_EQ(calls("$events/result")[0]["clientId"], "c-9");

  // The inner braces make the array ["web-1", true], not an object, because their elements are not
  // key-value pairs.
  events(json{{"type", "emit"}, {"event", "api-session/status"}, {"args", {"web-1", true}}});
  ASSERT_TRUE(testing::eventually(
      [&] { return taskValue("dsh:web-1", "status", std::string()) == "running"; }));
  const json interrupted = command("interrupt", {{"taskId", "dsh:web-1"}});
  EXPECT_EQ(interrupted["ok"], true) << interrupted.dump();
  ASSERT_EQ(calls("session/cancel").size(), 1u);
  // The harness gets its bare session id, without the "dsh:" prefix of the task id.
  EXPECT_EQ(calls("session/cancel")[0]["request"]["sessionId"], "web-1");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
