// The phone's terminals on the daemon's road: the phone creates a terminal over the sealed
// workspace channel, attaches to it with kestro-phone-sim through the relay's visitor host and
// the preview tunnel, types into a real login shell in a real pseudo-terminal, and sees its
// output, its size, its exit and the ends the computer gives the stream.

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_core/workspace/terminals/TerminalShell.hpp"
#include "apps/DaemonFixture.hpp"

namespace kestro::daemon_e2e {
namespace {

using namespace std::chrono_literals;

// The JSON lines a phone printed on standard error, by event.
std::vector<json> events(const testing::ToolRun &run, const std::string &kind) {
  std::vector<json> found;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '{') {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == kind) {
        found.push_back(event);
      }
    }
  }
  return found;
}

json closeOf(const testing::ToolRun &run) {
  const auto closes = events(run, "close");
  return closes.empty() ? json() : closes.back();
}

// Processes whose session is `session` (the shell of a terminal leads its own).
std::vector<int> sessionMembers(int session) {
  std::vector<int> members;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string stat = readProcessFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    int group = 0;
    int sessionId = 0;
    fields >> state >> parent >> group >> sessionId;
    if (sessionId == session && state != "Z") {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

class DaemonTerminal : public DaemonEndToEnd {
protected:
  testing::ToolRun workspace(const std::string &path, const std::string &body = "{}") {
    return testing::runPhone({"workspace", path, "--state", phone.string(), "--preview", previewId},
                             body);
  }
  json workspaceJSON(const std::string &path, const std::string &body = "{}") {
    auto run = workspace(path, body);
    EXPECT_FALSE(run.out.empty()) << run.err;
    return run.out.empty() ? json() : json::parse(run.out);
  }

  testing::ToolRun attach(const std::string &id, std::vector<std::string> options) {
    std::vector<std::string> arguments = {"terminal",  "attach",  "--state", phone.string(),
                                          "--preview", previewId, "--timeout", "60"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // A random id may begin with dashes.
    arguments.insert(arguments.end(), {"--", id});
    return testing::runPhone(arguments);
  }

  std::string create(const std::string &cwd) {
    const json created =
        workspaceJSON("/term/create", json{{"cwd", cwd}, {"cols", 80}, {"rows", 24}}.dump());
    EXPECT_TRUE(created.contains("id")) << created.dump();
    return created.value("id", "");
  }

  // Remote control on, the workspace preview's tunnel up, armed.
  void startRemoteControl() {
    const json started =
        send(json{{"kind", "remoteControl"}, {"remoteControl", {{"enabled", true}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    previewId = started["artifactId"].get<std::string>();
    // The relay is asked now and then, not in a tight loop.
    const auto bound = std::chrono::steady_clock::now() + 90s;
    bool tunnelled = false;
    while (!tunnelled && std::chrono::steady_clock::now() < bound) {
      // Named: a range over a member of a temporary would outlive it.
      const json state = testing::relayState(loop, relay.url());
      for (const auto &preview : state["previews"]) {
        tunnelled =
            tunnelled || (preview["previewId"] == previewId && preview.value("tunnels", 0) > 0);
      }
      if (!tunnelled) {
        std::this_thread::sleep_for(200ms);
      }
    }
    ASSERT_TRUE(tunnelled) << testing::relayState(loop, relay.url()).dump();
    ASSERT_EQ(workspaceJSON("/arm", R"({"on":true})")["armed"], true);
  }

  testing::LoopThread loop;
  std::string previewId;
};

TEST_F(DaemonTerminal, APhoneTypesIntoARealShellThroughTheRelay) {
  upAndPair();
  startRemoteControl();
  const std::string home = (dir / "home").string();
  const json status = workspaceJSON("/status");
  EXPECT_NE(std::find(status["features"].begin(), status["features"].end(), "terminal"),
            status["features"].end())
      << status.dump();

  const std::string id = create(home);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(kestro({"terminals"}).out.find("1 个"), std::string::npos);

  auto typed = attach(id, {"--input", "echo $TERM; stty size\n", "--until", "24 80"});
  EXPECT_EQ(typed.exitCode, 0) << typed.out << typed.err;
  EXPECT_NE(typed.out.find("xterm-256color"), std::string::npos) << typed.out;
  ASSERT_EQ(events(typed, "replayEnd").size(), 1u) << typed.err;
  ASSERT_FALSE(events(typed, "lock").empty());
  EXPECT_EQ(events(typed, "lock").front()["armed"], true);

  auto resized = attach(id, {"--size", "100x30", "--input", "stty size\n", "--until", "30 100"});
  EXPECT_EQ(resized.exitCode, 0) << resized.out << resized.err;

  // A later phone gets what the shell printed before as its replay.
  auto replayed = attach(id, {"--until", "30 100"});
  EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("xterm-256color"), std::string::npos);

  auto tampered = attach(id, {"--tamper"});
  EXPECT_EQ(closeOf(tampered), (json{{"event", "close"}, {"code", 1008}, {"reason", "rejected"}}))
      << tampered.err;

  // Two phones attached when the shell exits: both hear the code and the close.
  auto watching = std::async(std::launch::async, [&] {
    return attach(id, {"--input", "echo WATCHING-$((40+2))\n"});
  });
  auto ready = attach(id, {"--until", "WATCHING-42"});
  ASSERT_EQ(ready.exitCode, 0) << ready.err;
  const auto exiting = attach(id, {"--input", "exit 3\n"});
  const auto watched = watching.get();
  for (const auto *run : {&exiting, &watched}) {
    ASSERT_EQ(events(*run, "exit").size(), 1u) << run->err;
    EXPECT_EQ(events(*run, "exit").front()["code"], 3);
    EXPECT_EQ(closeOf(*run), (json{{"event", "close"}, {"code", 1000}, {"reason", "exited"}}));
  }
  const json listed = workspaceJSON("/term/list");
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["exited"], (json{{"code", 3}}));
  EXPECT_EQ(listed["sessions"][0]["title"],
            TerminalShell::title(TerminalShell::defaultShell(), TerminalShell::Flavor::posix));
  EXPECT_EQ(listed["sessions"][0]["cwd"], home);
  ASSERT_EQ(workspaceJSON("/arm", R"({"on":false})")["armed"], false);
  EXPECT_EQ(workspaceJSON("/term/close", json{{"id", id}}.dump()), json::object());
  EXPECT_TRUE(workspaceJSON("/term/list")["sessions"].empty());
  EXPECT_EQ(workspaceJSON("/term/create", json{{"cwd", home}, {"cols", 80}, {"rows", 24}}.dump()),
            (json{{"failure", {{"code", "locked"}}}}));

  // Ending the terminals from the computer closes the phone's stream and leaves nothing behind.
  ASSERT_EQ(workspaceJSON("/arm", R"({"on":true})")["armed"], true);
  const std::string second = create(home);
  auto sleeping = std::async(std::launch::async, [&] {
    return attach(second, {"--input", "sleep 1000 & echo SID-$$ READY-$((1+1))\n"});
  });
  auto started = attach(second, {"--until", "READY-2"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(started.out, match, std::regex("SID-([0-9]+)"))) << started.out;
  const int shellSession = std::stoi(match[1]);
  EXPECT_GE(sessionMembers(shellSession).size(), 2u);
  auto ended = kestro({"terminals", "end"});
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  const auto slept = sleeping.get();
  EXPECT_EQ(closeOf(slept), (json{{"event", "close"}, {"code", 4404}, {"reason", "closed"}}))
      << slept.err;
  EXPECT_TRUE(testing::eventually([&] { return sessionMembers(shellSession).empty(); }));
  EXPECT_NE(kestro({"terminals"}).out.find("手机没有开着的终端"), std::string::npos);

  // A working folder that is a file, or is missing.
  const auto file = dir.write("home/notes.txt", "x");
  EXPECT_EQ(workspaceJSON("/term/create",
                          json{{"cwd", file.string()}, {"cols", 80}, {"rows", 24}}.dump()),
            (json{{"failure", {{"code", "notDirectory"}}}}));
  EXPECT_EQ(workspaceJSON("/term/create",
                          json{{"cwd", home + "/missing"}, {"cols", 80}, {"rows", 24}}.dump()),
            (json{{"failure", {{"code", "notFound"}}}}));
}

} // namespace
} // namespace kestro::daemon_e2e
