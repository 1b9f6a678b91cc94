// The workspace channel on the daemon's road: the phone turns remote control on with a command,
// the daemon shares the workspace as a preview at the relay, and the phone's sealed requests go
// through the relay's visitor host and the preview tunnel to the route table and back.

#include <algorithm>
#include <chrono>

#include "apps/DaemonFixture.hpp"

namespace kestro::daemon_e2e {
namespace {

using namespace std::chrono_literals;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DaemonWorkspace : public DaemonEndToEnd {
protected:
  // One workspace request as the phone sends it, through the preview's visitor host.
  testing::ToolRun workspace(const std::string &path, std::vector<std::string> options,
                             const std::string &body = "{}") {
    std::vector<std::string> arguments = {"workspace",    path,        "--state",
                                          phone.string(), "--preview", previewId};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return testing::runPhone(arguments, body);
  }

  // The preview as the relay holds it; null when it holds none under the id.
  json relayPreview() {
    const json state = testing::relayState(loop, relay.url());
    for (const auto &preview : state["previews"]) {
      if (preview["previewId"] == previewId) {
        return preview;
      }
    }
    return json();
  }

  json remoteControl(bool enabled) {
    return send(json{{"kind", "remoteControl"}, {"remoteControl", {{"enabled", enabled}}}});
  }

  testing::LoopThread loop;
  std::string previewId;
};

TEST_F(DaemonWorkspace, ThePhoneReachesTheWorkspaceThroughTheRelay) {
  upAndPair();
  const json started = remoteControl(true);
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(started["artifactId"].is_string()) << started.dump();
  previewId = started["artifactId"].get<std::string>();
  ASSERT_TRUE(testing::eventually([&] {
    const json preview = relayPreview();
    return preview.is_object() && preview["tunnels"].get<int>() > 0;
  })) << started.dump()
      << testing::relayState(loop, relay.url())["previews"].dump();

  // The plain status read and the sealed one open to the same status.
  for (const auto &options : {std::vector<std::string>{"--get"}, std::vector<std::string>{}}) {
    auto read = workspace("/status", options);
    ASSERT_EQ(read.exitCode, 0) << read.out << read.err;
    const json status = json::parse(read.out);
    EXPECT_EQ(status["platform"], "linux");
    EXPECT_EQ(status["armed"], false);
    EXPECT_EQ(status["home"], (dir / "home").string());
    EXPECT_EQ(status["features"], json::array({"files", "terminal"}));
  }

  const auto before = nowMillis();
  auto armed = workspace("/arm", {}, R"({"on":true})");
  ASSERT_EQ(armed.exitCode, 0) << armed.out << armed.err;
  const json armedStatus = json::parse(armed.out);
  EXPECT_EQ(armedStatus["armed"], true);
  const auto until = armedStatus["armedUntil"].get<std::int64_t>();
  EXPECT_GE(until, before + 600'000);
  EXPECT_LE(until, nowMillis() + 600'000);

  // Replayed bytes, a stale stamp and a file request without a channel are refused.
  auto repeated = workspace("/status", {"--repeat"});
  EXPECT_EQ(repeated.exitCode, 1);
  const auto newline = repeated.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << repeated.out;
  EXPECT_TRUE(json::parse(repeated.out.substr(0, newline)).contains("armed"));
  EXPECT_EQ(json::parse(repeated.out.substr(newline + 1)),
            (json{{"status", 403}, {"text", "rejected"}}));
  auto stale = workspace("/status", {"--stamp", std::to_string(nowMillis() - 121'000)});
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(json::parse(stale.out), (json{{"status", 403}, {"text", "rejected"}}));
  auto noChannel = workspace("/fs/list", {"--no-channel"}, R"({"path":"/"})");
  EXPECT_EQ(noChannel.exitCode, 1);
  EXPECT_EQ(json::parse(noChannel.out), (json{{"status", 403}, {"text", "rejected"}}));
  // The files of this computer: a listing of the home folder names a file put there.
  dir.write("home/notes.txt", "remember");
  const std::string home = (dir / "home").string();
  auto listing = workspace("/fs/list", {}, json{{"path", home}}.dump());
  ASSERT_EQ(listing.exitCode, 0) << listing.out << listing.err;
  const json listed = json::parse(listing.out);
  EXPECT_EQ(listed["path"], home) << listing.out;
  const json &entries = listed["entries"];
  EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                         [](const json &entry) {
                           return entry["name"] == "notes.txt" && entry["size"] == 8;
                         }),
            entries.end())
      << listing.out;

  const json stopped = remoteControl(false);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_TRUE(testing::eventually([&] { return relayPreview().is_null(); }));
}

} // namespace
} // namespace kestro::daemon_e2e
