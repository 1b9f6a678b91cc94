// `kestro agent` against the fake ACP agent, found through a manifest in a temporary home
// folder and started as a real process; the prompt's time limit runs on the virtual clock.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/acp/AcpAgentCommand.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::acp {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;

// Runs the agent command in-process against manifests written to a temporary home. A test writes
// manifests, calls run(), and then checks the exit code and the lines that context() routed into
// `output` and `errors`. The command waits on the loop's virtual clock, so a time limit passes
// only when a test advances it, while the agents it launches are real processes. The hung-turn
// test drives the loop itself, since it has to move the clock while the command is still running.
class AcpAgentCommandTest : public ::testing::Test {
protected:
  // workingFoldersLeft() needs this folder, as is_empty throws on a missing path. The manifest
  // folder is left to the first manifest() call, so a test can also start without one.
  AcpAgentCommandTest() { std::filesystem::create_directories(temporary()); }

  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path temporary() const { return dir / "tmp"; }
  std::filesystem::path manifests() const { return home() / ".kestro" / "agents"; }

  void manifest(const std::string &file, const nlohmann::json &content) {
    std::filesystem::create_directories(manifests());
    // The unnamed stream closes at the end of the statement, so the manifest is complete on disk
    // before a command looks for it.
    std::ofstream(manifests() / file) << content.dump();
  }
  void fakeAgent(nlohmann::json environment = nlohmann::json::object()) {
    // Set after the caller's variables, so the log always lands where agentProcess() reads it.
    environment["FAKE_ACP_LOG"] = (dir / "agent.log").string();
    manifest("fake.json", {{"id", "fake"},
                           {"name", "Fake Agent"},
                           {"command", kestro::testing::builtProgram("fake_acp_agent").string()},
                           {"env", environment}});
  }

  AcpAgentCommand::Context context() {
    AcpAgentCommand::Context out;
    const auto folder = manifests();
    const auto homePath = home().string();
    out.discover = [folder, homePath] {
      return AcpDiscovery::discover(folder, {}, AcpDiscovery::defaultLocate,
                                    FileSystemAccess::live(), homePath);
    };
    // The map is shared and read at each call, so a switch flipped after the context was made
    // still counts.
    auto chosen = overrides;
    out.enabledOverrides = [chosen] { return *chosen; };
    // The agents are real processes, whose graces run in real time.
    out.launcher = AcpLaunchRequest::subprocessOn(Clock::system());
    // Plain pointers into the fixture: the vectors may be cleared between runs, but the fixture
    // has to outlive any command still printing.
    auto *printed = &output;
    auto *failed = &errors;
    out.output = [printed](const std::string &line) { printed->push_back(line); };
    out.error = [failed](const std::string &line) { failed->push_back(line); };
    out.home = home();
    out.temporaryDirectory = temporary();
    out.environment = System::currentEnvironment();
    out.clock = loop.clock;
    return out;
  }

  // Clears both vectors first, so expectations see the lines of the latest run only. Returns -1 if
  // the command never finished, a code no case expects.
  int run(std::vector<std::string> arguments) {
    output.clear();
    errors.clear();
    auto code = std::make_shared<std::optional<int>>();
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so `task`
    // must stay in scope until the command ends. The words and the context are parameters, which
    // the frame keeps itself.
    auto task = [code](std::vector<std::string> words,
                       AcpAgentCommand::Context with) -> Awaitable<void> {
      *code = co_await AcpAgentCommand::run(std::move(words), std::move(with));
    };
    loop.start(task(std::move(arguments), context()));
    EXPECT_TRUE(loop.runUntil([&] { return code->has_value(); }));
    return code->value_or(-1);
  }

  // Matches a whole line, tabs included, at any position.
  bool printed(const std::string &line) const {
    return std::find(output.begin(), output.end(), line) != output.end();
  }
  // The last "start " line wins: "start 4321" gives 4321. Without a log or such a line the result
  // is 0, which callers must rule out before using it as a process id.
  int agentProcess() const {
    int pid = 0;
    std::ifstream in(dir / "agent.log");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("start ")) {
        pid = std::stoi(line.substr(6));
      }
    }
    return pid;
  }
  bool workingFoldersLeft() const { return !std::filesystem::is_empty(temporary()); }

  TempDir dir{"kestro-agent-command"};
  kestro::testing::VirtualTimeLoop loop;
  // An id without an entry counts as enabled, as the listing of "linked" shows.
  std::shared_ptr<std::map<std::string, bool>> overrides =
      std::make_shared<std::map<std::string, bool>>();
  std::vector<std::string> output;
  std::vector<std::string> errors;
};

TEST_F(AcpAgentCommandTest, ArgumentsDecideTheSubCommandAndUsageErrorsExitTwo) {
  // With "fake" discoverable, `check fake other` can fail only over its surplus word, not over an
  // unknown id.
  fakeAgent();
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string error; // the first line written to standard error, if any
  };
  // In `check --prompt hi` the word "hi" belongs to the option, so the id is still missing. Of
  // several surplus words only the first is named.
  const std::vector<Case> cases{
      {{}, 2, "kestro：agent 后面要跟 list 或 check"},
      {{"bogus"}, 2, "kestro：不认识的子命令 bogus"},
      {{"--bogus", "list"}, 2, "kestro：不认识的选项 --bogus"},
      {{"check"}, 2, "kestro：check 后面要跟 agent 的 id"},
      {{"check", "fake", "--prompt"}, 2, "kestro：--prompt 后面要跟一句话"},
      {{"check", "--prompt", "hi"}, 2, "kestro：check 后面要跟 agent 的 id"},
      {{"check", "fake", "other"}, 2, "kestro：多余的参数 other"},
      {{"check", "fake", "--bogus"}, 2, "kestro：不认识的选项 --bogus"},
      {{"list", "extra", "words"}, 2, "kestro：多余的参数 extra"},
      {{"list", "--json"}, 2, "kestro：不认识的选项 --json"},
      {{"list"}, 0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.arguments), c.code) << ::testing::PrintToString(c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.front(), c.error);
      if (c.code == 2) {
        // The problem first, then the usage.
        EXPECT_EQ(errors.back(), AcpAgentCommand::usage());
      }
    }
  }
  // The loop compares with usage() itself, so only this literal notices a changed text.
  EXPECT_EQ(AcpAgentCommand::usage(),
            "用法：\n"
            "  kestro agent list                       列出 Kestro 发现到的 ACP agent\n"
            "  kestro agent check <id> [--prompt 文字]  拉起这个 agent 跑一次握手；带 --prompt "
            "时在临时目录里真实跑一轮");
}

TEST_F(AcpAgentCommandTest, ListShowsAgentsTheirSwitchesAndRejectedManifests) {
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(output, (std::vector<std::string>{"没有发现 ACP agent。清单放在 " +
                                              manifests().string() + "/<id>.json"}));

  fakeAgent();
  manifest("linked.json", {{"id", "linked"}, {"name", "Linked Only"}});
  // A rejected manifest neither hides the others nor changes the exit code; its line comes after
  // the agents.
  manifest("broken.json", {{"name", "No id"}});
  (*overrides)["fake"] = false;
  EXPECT_EQ(run({"list"}), 0);
  const std::string program = kestro::testing::builtProgram("fake_acp_agent").string();
  EXPECT_TRUE(printed("fake\tFake Agent\t清单\t已停用\t" + program));
  EXPECT_TRUE(printed("linked\tLinked Only\t清单\t已启用\t（没有启动命令，只能经反向扩展接入）"));
  ASSERT_FALSE(output.empty());
  EXPECT_TRUE(output.back().starts_with("✗ ") &&
              output.back().find("broken.json：") != std::string::npos)
      << output.back();

  // A switched-off agent is still checked; one without a command cannot be.
  EXPECT_EQ(run({"check", "fake"}), 0);
  EXPECT_EQ(run({"check", "linked"}), 1);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "kestro：Linked Only 没有启动命令：只能由 agent 自己经反向扩展连 " +
                        (home() / ".kestro" / "run" / "acp.sock").string()}));
}

TEST_F(AcpAgentCommandTest, CheckPrintsTheHandshakeAndTheStreamedTurn) {
  fakeAgent();
  EXPECT_EQ(run({"check", "fake"}), 0);
  EXPECT_EQ(output, (std::vector<std::string>{"ACP 协议版本: 1", "loadSession: 是", "图片: 是",
                                              "session/list: 是", "登录方式: 1 种"}));
  EXPECT_TRUE(errors.empty());

  // Of two prompts the first is used. Its turn follows the five handshake lines, hence index 5
  // below.
  EXPECT_EQ(run({"check", "fake", "--prompt", "hello", "--prompt", "ignored"}), 0);
  ASSERT_GE(output.size(), 6u);
  EXPECT_TRUE(output[5].starts_with("会话: ses_")) << output[5];
  // The reply arrives in pieces, each printed as a line with its own prefix.
  EXPECT_TRUE(printed("agent: you said: "));
  EXPECT_TRUE(printed("agent: hello"));
  EXPECT_EQ(output.back(), "结束原因: end_turn");

  // A permission request is answered cancelled; the agent's stop reason is reported as it is.
  EXPECT_EQ(run({"check", "fake", "--prompt", "permission please"}), 0);
  EXPECT_TRUE(printed("工具: Write notes.txt"));
  EXPECT_EQ(
      std::count(output.begin(), output.end(), "（agent 请求审批；check 模式一律回 cancelled）"),
      1);
  EXPECT_EQ(output.back(), "结束原因: cancelled");
  EXPECT_FALSE(workingFoldersLeft());
}

TEST_F(AcpAgentCommandTest, AHungTurnEndsAtTheLimitWithTheAgentGone) {
  fakeAgent();
  output.clear();
  errors.clear();
  auto code = std::make_shared<std::optional<int>>();
  auto task = [code](AcpAgentCommand::Context with) -> Awaitable<void> {
    std::vector<std::string> words{"check", "fake", "--prompt", "hang"};
    *code = co_await AcpAgentCommand::run(std::move(words), std::move(with));
  };
  loop.start(task(context()));
  // Also the point of synchronisation: once the 300 s limit is the only wait left, the handshake
  // has been printed and the agent is running.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(300s));
  EXPECT_TRUE(printed("ACP 协议版本: 1"));
  const int agent = agentProcess();
  ASSERT_GT(agent, 0);
  // Without this, the check further down that the process is gone could pass for an agent that
  // never ran.
  EXPECT_TRUE(PlatformProcess::exists(agent));
  // 299 s and then 1 s meet the limit exactly, so one that fired early would show in between.
  loop.clock->advance(299s);
  runReady(loop.context);
  EXPECT_FALSE(code->has_value()) << "nothing ends before the limit";
  EXPECT_TRUE(loop.awaitOnlyDeadlineIn(1s)) << "the limit is still the one wait";
  loop.clock->advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return code->has_value(); }));
  EXPECT_EQ(**code, 1);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "kestro：失败：等 Fake Agent 回应超过 300 秒，可能是卡住了"}));
  // The agent ends in real time, so its exit is awaited rather than expected at once.
  EXPECT_TRUE(loop.runUntil([&] { return !PlatformProcess::exists(agent); }));
  EXPECT_FALSE(workingFoldersLeft());
}

TEST_F(AcpAgentCommandTest, AnAgentThatExitsDuringTheHandshakeFailsTheCheck) {
  // The agent quits before answering, so not even the protocol version is printed, and its own
  // exit code appears in the message.
  fakeAgent({{"FAKE_ACP_INIT", "exit"}});
  EXPECT_EQ(run({"check", "fake"}), 1);
  EXPECT_EQ(errors, (std::vector<std::string>{"kestro：失败：agent 进程退出了（退出码 1）"}));
  EXPECT_TRUE(output.empty());
  EXPECT_FALSE(workingFoldersLeft());
}

} // namespace
} // namespace kestro::acp
