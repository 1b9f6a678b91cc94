// The Codex connector of the daemon following a desktop bridge: the bridge fixture runs the real
// pinned `codex app-server` behind a desktop bridge and publishes its descriptor in the daemon's
// support folder; the test plays the desktop app on the fixture's standard streams. The model is
// the fake provider, configured in the Codex home that the daemon and the desktop share.

#include "DaemonFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestro {
namespace {

using namespace daemon_e2e;

// The desktop app: runs the bridge fixture with the test's environment, writes JSON-RPC lines to
// its input and reads the lines it prints.
class Desktop {
public:
  Desktop(const std::map<std::string, std::string> &environment,
          const std::filesystem::path &bridgeFolder, const std::filesystem::path &errors) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    std::vector<std::string> arguments = {testing::builtProgram("codex_bridge_fixture").string(),
                                          bridgeFolder.string(), testing::testAgentProgram("codex"),
                                          "app-server"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      for (const char *name :
           {"CODEX_HOME", "RUST_BACKTRACE", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
        ::unsetenv(name);
      }
      for (const auto &[name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      // Its own group, so that the end of the test takes the app-server with it.
      ::setpgid(0, 0);
      std::vector<char *> argv;
      for (auto &argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Desktop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
    ::close(out_);
  }

  void send(const json &message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Ends the bridge's input, as the desktop app quitting does.
  void closeInput() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }

  // Reads what the bridge printed meanwhile (so that its output never fills up) and answers
  // the first message so far that satisfies `wanted`, or null.
  json find(const std::function<bool(const json &)> &wanted) {
    pollfd ready{out_, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP)) != 0) {
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) {
        break;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      received.push_back(json::parse(pending_.substr(0, end), nullptr, false));
      pending_.erase(0, end + 1);
    }
    for (const auto &message : received) {
      if (wanted(message)) {
        return message;
      }
    }
    return json();
  }
  json answerTo(int id) {
    return find([id](const json &message) {
      return !message.contains("method") && message.value("id", json()) == id;
    });
  }
  // Everything printed so far, one message a line.
  std::string printed() {
    find([](const json &) { return false; });
    std::string all;
    for (const auto &message : received) {
      all += message.dump() + "\n";
    }
    return all;
  }

  // Waits for the fixture's end; its exit code.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<json> received;

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

class DaemonCodexBridge : public DaemonClaudeCodex {
protected:
  void SetUp() override {
    DaemonClaudeCodex::SetUp();
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::create_directories(project);
    loop.run([&] { provider->start(); });
    provider->writeConfig(dir / "home" / ".codex");
  }
  void TearDown() override {
    DaemonClaudeCodex::TearDown();
    loop.run([&] { provider->stop(); });
  }

  std::filesystem::path descriptor() const {
    return support / "codex-desktop-bridge" / "connection.json";
  }

  // The texts of the user messages the model was sent, in order.
  std::string modelInputs() {
    return loop.run([&] {
      std::string all;
      for (const auto &request : provider->requests()) {
        all += request.body.acpLineOrThrow() + "\n";
      }
      return all;
    });
  }

  testing::LoopThread loop;
  std::shared_ptr<testing::FakeCodexProvider> provider =
      std::make_shared<testing::FakeCodexProvider>(loop.executor());
  std::filesystem::path project = dir / "home" / "proj";
};

TEST_F(DaemonCodexBridge, TheConnectorMovesOntoAPublishedBridgeServesThePhoneThereAndMovesBack) {
  using std::chrono::seconds;
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  std::optional<int> own;
  ASSERT_TRUE(testing::eventually([&] { return (own = appServerGroup()).has_value(); }));

  // The desktop app starts its app-server behind the bridge and greets it; the bridge then
  // publishes itself in the daemon's support folder.
  Desktop desktop(environment, support / "codex-desktop-bridge", dir / "bridge.err");
  desktop.send({{"id", 1},
                {"method", "initialize"},
                {"params", {{"clientInfo", {{"name", "desktop-test"}, {"version", "1.0"}}}}}});
  ASSERT_TRUE(testing::eventually([&] { return desktop.answerTo(1).is_object(); }, seconds(60)))
      << desktop.printed();
  ASSERT_TRUE(desktop.answerTo(1).contains("result")) << desktop.answerTo(1).dump();
  desktop.send({{"method", "initialized"}});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(descriptor()); }));

  // Within the next sharing refresh the connector moves onto the bridge: the daemon's own
  // app-server ends, and the connector reports itself ready on the desktop's.
  ASSERT_TRUE(testing::eventually(
      [&] {
        desktop.printed();
        return groupIsGone(*own) && !appServerGroup() &&
               status().value("codexServer", "") == "app-server：运行中";
      },
      seconds(90)))
      << status().dump();

  // The desktop starts a thread and a turn; the daemon adopts the thread for the phone.
  loop.run([&] {
    provider->enqueue(testing::FakeCodexProvider::Reply::text("Answer for the desk."));
    provider->enqueue(testing::FakeCodexProvider::Reply::text("Answer for the phone."));
  });
  desktop.send({{"id", 2}, {"method", "thread/start"}, {"params", {{"cwd", project.string()}}}});
  ASSERT_TRUE(testing::eventually([&] { return desktop.answerTo(2).is_object(); }, seconds(60)))
      << desktop.printed();
  const json thread = desktop.answerTo(2);
  ASSERT_TRUE(thread.contains("result")) << thread.dump();
  const std::string threadId = thread["result"]["thread"]["id"];
  desktop.send({{"id", 3},
                {"method", "turn/start"},
                {"params",
                 {{"threadId", threadId},
                  {"input", json::array({{{"type", "text"}, {"text", "asked at the desk"}}})}}}});
  const std::string taskId = "codex:" + threadId;
  ASSERT_TRUE(testing::eventually(
      [&] {
        desktop.printed();
        const json now = task(taskId);
        return now.is_object() && now.value("status", "") == "completed" &&
               now.value("lastMessage", "") == "Answer for the desk.";
      },
      seconds(60)))
      << task(taskId).dump() << "\n"
      << desktop.printed();
  EXPECT_EQ(task(taskId)["origin"], "desktop") << task(taskId).dump();

  // A follow-up from the phone runs on the desktop's app-server: the desktop sees its turn.
  const json followed = send(
      {{"kind", "followUp"}, {"followUp", {{"taskId", taskId}, {"prompt", "asked by the phone"}}}});
  ASSERT_EQ(followed["ok"], true) << followed.dump();
  EXPECT_TRUE(testing::eventually(
      [&] {
        desktop.printed();
        return task(taskId).value("lastMessage", "") == "Answer for the phone.";
      },
      seconds(60)))
      << task(taskId).dump();
  EXPECT_NE(modelInputs().find("asked by the phone"), std::string::npos) << modelInputs();
  EXPECT_TRUE(testing::eventually([&] {
    return desktop.printed().find("asked by the phone") != std::string::npos;
  })) << desktop.printed();
  EXPECT_FALSE(appServerGroup());

  // The desktop app quits: the bridge ends and takes its descriptor; the connector returns to
  // an app-server of its own.
  desktop.closeInput();
  EXPECT_EQ(desktop.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(descriptor()));
  EXPECT_TRUE(testing::eventually(
      [&] {
        return appServerGroup().has_value() &&
               status().value("codexServer", "") == "app-server：运行中";
      },
      seconds(90)))
      << status().dump();

  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
