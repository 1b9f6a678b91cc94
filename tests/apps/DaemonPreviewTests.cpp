// Previews on the daemon's road: a phone-started task of the fake ACP agent shares a local web
// server and a folder through `kestro preview`, the phone sees them, visitors reach them through
// kestro-relay-sim (curl and headless Chromium), and `kestro stop` or the relay's revocation
// ends them.

#include "DaemonFixture.hpp"

#include "support/HeadlessChromium.hpp"
#include "support/ScriptedHTTPServer.hpp"

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace daemon_e2e;

class DaemonPreviews : public DaemonAcp {
protected:
  // Starts a phone task, or follows one up, with the prompt and waits until the agent has
  // answered it: the fake agent answers such a prompt with the task tools' exit and output.
  json turn(const std::optional<std::string> &taskId, const std::string &prompt) {
    const std::string before = taskId ? task(*taskId).value("lastMessage", "") : "";
    const json sent =
        taskId
            ? send({{"kind", "followUp"}, {"followUp", {{"taskId", *taskId}, {"prompt", prompt}}}})
            : send({{"kind", "startTask"},
                    {"startTask",
                     {{"source", "acp"},
                      {"connectorId", "fake"},
                      {"projectPath", project.string()},
                      {"prompt", prompt}}}});
    EXPECT_EQ(sent["ok"], true) << sent.dump();
    const std::string id = sent.value("taskId", taskId.value_or(""));
    EXPECT_TRUE(testing::eventually([&] {
      const json now = task(id);
      if (!now.is_object()) {
        return false;
      }
      const std::string said = now.value("lastMessage", "");
      return now.value("status", "") == "completed" && said != before &&
             said.starts_with("kestro exit");
    })) << task(id).dump();
    return task(id);
  }

  // The task's artifact of that id as the phone's snapshot shows it; null when it is not there.
  json artifact(const std::string &taskId, const std::string &id) {
    for (const auto &each : task(taskId).value("artifacts", json::array())) {
      if (each["id"] == id) {
        return each;
      }
    }
    return json();
  }

  testing::ToolRun curl(const std::string &url) {
    return testing::runTool("curl", {"-sS", "--max-time", "60", "-D", "-", url});
  }

  // The preview's visitor address as the relay lists it; empty while the relay has no such
  // preview.
  std::string visitorURL(const std::string &previewId) {
    const json state = testing::relayState(loop, relay.url());
    for (const auto &preview : state["previews"]) {
      if (preview["previewId"] == previewId) {
        return preview["visitorURL"];
      }
    }
    return {};
  }

  testing::LoopThread loop;
};

TEST_F(DaemonPreviews, AnAgentSharesAServerAndAFolderThatVisitorsReachUntilTheyEnd) {
  testing::ScriptedHTTPServer server;
  const int port = server.port();
  dir.write("home/proj/site/index.html", "<h1>static preview</h1>");
  std::filesystem::create_symlink("/etc/passwd", project / "site" / "passwd");
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(connectorBecomes("acp", "status", "ok"));

  // The agent shares the server on its port.
  json shared = turn(std::nullopt,
                     "kestro preview --port " + std::to_string(port) + " --title Server --json");
  const std::string taskId = shared["id"];
  ASSERT_EQ(shared.value("artifacts", json::array()).size(), 1u) << shared.dump();
  const json served = shared["artifacts"][0];
  EXPECT_EQ(served["kind"], "preview");
  EXPECT_EQ(served["port"], port);
  EXPECT_EQ(served["title"], "Server");
  const std::string serverId = served["id"];
  const std::string serverURL = visitorURL(serverId);
  ASSERT_FALSE(serverURL.empty());

  // A watching phone is greeted with the snapshot that carries the preview and its port.
  KestroChild watch({"watch", "--state", phone.string(), "--count", "1", "--timeout", "30"},
                    environment, dir.path(), "kestro-phone-sim");
  const Outcome watched = watch.wait();
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  bool seen = false;
  for (const auto &each : json::parse(watched.out)["snapshot"].value("tasks", json::array())) {
    for (const auto &item : each.value("artifacts", json::array())) {
      seen = seen || (item["id"] == serverId && item["port"] == port);
    }
  }
  EXPECT_TRUE(seen) << watched.out;

  // Visitors get the server's answers through the relay.
  auto echo = curl(serverURL + "echo");
  ASSERT_EQ(echo.exitCode, 0) << echo.err;
  EXPECT_NE(echo.out.find("HTTP/1.1 200"), std::string::npos) << echo.out;
  // A browser loads the page, whose WebSocket reaches the server's echo through the tunnel;
  // the page reports what it shows.
  auto chromium = testing::HeadlessChromium::find();
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/setup installs it)";
  {
    testing::TempDir work;
    testing::HeadlessChromium browser(*chromium, serverURL + "page", work.path());
    EXPECT_EQ(server.pageReport(std::chrono::seconds(120)), "echo:ping protocol:chat.v2")
        << browser.log();
  }

  // A folder: its index.html is served, a link out of it is not.
  json both =
      turn(taskId, "kestro preview --dir " + (project / "site").string() + " --title Site --json");
  ASSERT_EQ(both.value("artifacts", json::array()).size(), 2u) << both.dump();
  std::string siteId;
  for (const auto &each : both["artifacts"]) {
    if (each["id"] != serverId) {
      siteId = each["id"];
      EXPECT_EQ(each["kind"], "preview");
      EXPECT_FALSE(each.contains("port")) << each.dump();
    }
  }
  const std::string siteURL = visitorURL(siteId);
  ASSERT_FALSE(siteURL.empty());
  auto page = curl(siteURL);
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_NE(page.out.find("HTTP/1.1 200"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<h1>static preview</h1>"), std::string::npos) << page.out;
  auto outside = curl(siteURL + "passwd");
  EXPECT_NE(outside.out.find("HTTP/1.1 404"), std::string::npos) << outside.out;
  EXPECT_EQ(outside.out.find("root:"), std::string::npos) << outside.out;

  // The agent stops the server's preview: gone from the phone and from the relay.
  ASSERT_FALSE(visitorURL(serverId).empty());
  json stopped = turn(taskId, "kestro stop -- " + serverId);
  EXPECT_EQ(stopped["lastMessage"], "kestro exit 0: 已停止分享：" + serverId);
  EXPECT_TRUE(artifact(taskId, serverId).is_null()) << stopped.dump();
  EXPECT_TRUE(testing::eventually([&] { return visitorURL(serverId).empty(); }));
  EXPECT_FALSE(artifact(taskId, siteId).is_null()) << task(taskId).dump();

  // The relay revokes the folder's tunnel: the preview ends and leaves the phone too.
  testing::relayControl(
      loop, relay.url(),
      {{"closeTunnels", {{"previewId", siteId}, {"code", 4001}, {"reason", "revoked"}}}});
  EXPECT_TRUE(testing::eventually([&] { return artifact(taskId, siteId).is_null(); }))
      << task(taskId).dump();
  EXPECT_TRUE(task(taskId).value("artifacts", json::array()).empty()) << task(taskId).dump();
  // No tunnel serves it any more.
  auto ended = curl(siteURL);
  EXPECT_NE(ended.out.find("HTTP/1.1 502"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("<h1>static preview</h1>"), std::string::npos) << ended.out;

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
