/*
 * Checks how an agent is opened in a terminal, from the choice of its program to what the program
 * receives. Resolve and resume produce a Launch, from a connector or from resume data; command and
 * open combine it with an environment and a home folder. The first tests only compare values and
 * use a stubbed detection. The fixture's tests use scripts as terminal and agent, and those that
 * open a window wait for the agent's record before they read the other files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "host_kit/desktop/agents/AgentTerminal.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using AgentTerminal::Launch;

// Gives failures as text so that tables can compare them. Other exception types pass through and
// fail the test in GoogleTest.
std::string failureOf(const std::function<void()> &run) {
  try {
    run();
  } catch (const AgentTerminalFailure &failure) {
    return failure.userMessage();
  }
  return "no failure";
}

ConnectorStatus status(std::string kind, std::string name,
                       std::optional<std::string> connectorId = std::nullopt) {
  ConnectorStatus s;
  s.kind = std::move(kind);
  s.name = std::move(name);
  s.connectorId = std::move(connectorId);
  s.available = true;
  return s;
}

acp::AcpAgentSpec agent(std::string id, acp::AcpAgentSpec::Origin origin,
                        std::optional<std::string> executable) {
  acp::AcpAgentSpec spec;
  spec.id = std::move(id);
  spec.name = spec.id;
  spec.origin = origin;
  spec.executable = std::move(executable);
  spec.arguments = {"--acp"};
  return spec;
}

// Stands in for the search on the machine: Claude is found, Codex is not, and the ACP agents cover
// each origin plus a registry agent without a program. Their --acp argument makes it visible when
// a launch wrongly keeps it.
AgentTerminal::Detection detection() {
  AgentTerminal::Detection d;
  d.claude = [] { return std::optional<std::string>("/usr/local/bin/claude"); };
  d.codex = [] { return std::optional<std::string>(); };
  d.acp = [] {
    acp::AcpDiscoveryResult result;
    result.agents = {
        agent("opencode", acp::AcpAgentSpec::Origin::builtin, "/bin/opencode"),
        agent("mine", acp::AcpAgentSpec::Origin::manifest, "/bin/mine"),
        agent("gemini", acp::AcpAgentSpec::Origin::registry, "/opt/gemini/bin/gemini/"),
        agent("qwen-code", acp::AcpAgentSpec::Origin::registry, std::nullopt),
    };
    return result;
  };
  return d;
}

TEST(AgentTerminal, ResolveFindsTheAgentsOwnProgram) {
  HostSettings settings;
  settings.claudeBinary = "/home/me/bin/claude";
  auto launch = AgentTerminal::resolve(status("claude", "Claude Code"), settings, detection());
  EXPECT_EQ(launch, (Launch{"Kestro · Claude Code", "/home/me/bin/claude", {}, {}, {}}));
  // Without a configured program the detected one is used, and without settings too.
  EXPECT_EQ(AgentTerminal::resolve(status("claude", "Claude Code"), HostSettings(), detection())
                .executable,
            "/usr/local/bin/claude");
  // A registry agent starts its program without the ACP arguments.
  EXPECT_EQ(
      AgentTerminal::resolve(status("acp", "Gemini CLI", "gemini"), std::nullopt, detection()),
      (Launch{"Kestro · Gemini CLI", "/opt/gemini/bin/gemini", {}, {}, {}}));
}

TEST(AgentTerminal, ResolveExplainsWhatCannotBeOpened) {
  struct Case {
    ConnectorStatus status;
    std::string failure;
  };
  const std::string later = " 可执行文件。装好之后再运行一次 kestro up，后台才会用上新的 PATH";
  // The status lines all say available, so it is detection that decides here. Codex is named by
  // its command, a registry agent by its display name. A missing and an unknown connector id give
  // the same text, and built-in ACP agents are refused just like those from a manifest.
  const std::vector<Case> cases{
      {status("codex", "Codex"), "没找到 codex" + later},
      {status("acp", "Qwen Code", "qwen-code"), "没找到 Qwen Code" + later},
      {status("acp", "Gone"), "没找到「Gone」了，它可能刚被卸载"},
      {status("acp", "Gone", "gone"), "没找到「Gone」了，它可能刚被卸载"},
      {status("acp", "Mine", "mine"),
       "「Mine」是按清单接入的，Kestro 不知道它在终端里怎么用。请在终端里自己运行它"},
      {status("acp", "OpenCode", "opencode"),
       "「OpenCode」是按清单接入的，Kestro 不知道它在终端里怎么用。请在终端里自己运行它"},
      {status("pi", "Pi"), "「Pi」不能在终端中打开"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(failureOf([&] { AgentTerminal::resolve(c.status, std::nullopt, detection()); }),
              c.failure);
  }
  // An empty configured path must not be launched; it ends in the same failure as no setting.
  HostSettings empty;
  empty.codexBinary = "";
  EXPECT_EQ(
      failureOf([&] { AgentTerminal::resolve(status("codex", "Codex"), empty, detection()); }),
      "没找到 codex" + later);
}

TEST(AgentTerminal, ResumeNormalisesPathsAndKeepsArguments) {
  ResumeInfo info{"/opt/codex/bin/codex/", {"resume", "a b"}, "/work/app/", {"/opt/node/bin/"}};
  EXPECT_EQ(AgentTerminal::resume(info, "Codex"), (Launch{"Kestro · Codex",
                                                          "/opt/codex/bin/codex",
                                                          {"resume", "a b"},
                                                          "/work/app",
                                                          {"/opt/node/bin"}}));
  // An empty folder becomes no folder, the value for which open() starts in the home folder.
  info.workingDirectory.clear();
  EXPECT_EQ(AgentTerminal::resume(info, "Codex").workingDirectory, std::nullopt);
}

// Runs launches for real in a temporary folder. The scripts find the records folder through
// RECORD_DIR, so an environment passed to open() must keep that variable.
class AgentTerminalRun : public ::testing::Test {
protected:
  void SetUp() override {
    bin = folder / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(records);
    // The arguments are written to a temporary name and then renamed, so a reader never meets half
    // a file. The title and -e are shifted away before the rest is executed.
    terminal = script("record-terminal", R"(#!/bin/sh
# Records how it was started, then runs what follows -e as a terminal does.
echo start >> "$RECORD_DIR/starts"
printf '%s\0' "$@" > "$RECORD_DIR/terminal.tmp" && mv "$RECORD_DIR/terminal.tmp" "$RECORD_DIR/terminal.args"
[ "$1" = "-T" ] && shift 2
[ "$1" = "-e" ] && shift
exec "$@"
)");
    // The rename to agent.args comes last, so once that file exists, agent.env and the terminal's
    // records are complete too.
    agent = script("record-agent", R"(#!/bin/sh
printf '%s\n%s\n' "$PWD" "$PATH" > "$RECORD_DIR/agent.env"
printf '%s\0' "$@" > "$RECORD_DIR/agent.tmp" && mv "$RECORD_DIR/agent.tmp" "$RECORD_DIR/agent.args"
)");
    // SHELL names a program that ends at once, so a shell started from it cannot wait for input.
    base = {{"PATH", "/usr/bin:/bin"},
            {"TERMINAL", terminal},
            {"RECORD_DIR", records.string()},
            {"SHELL", "/bin/true"},
            {"HOME", folder.path().string()}};
  }

  std::string script(const std::string &name, const std::string &content) {
    auto path = folder.write("bin/" + name, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Waits for the agent's record (a generous bound; the program is a detached child).
  bool awaitAgent() {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(records / "agent.args")) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Splits at NUL bytes, which end each field, so empty arguments survive: "a", NUL, NUL gives "a"
  // and "". Text after the last NUL is dropped. An agent started without arguments still records
  // one NUL, which reads as a single empty field.
  static std::vector<std::string> fields(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  // Has to stay above records, which is initialised from it: members are built in declaration
  // order.
  testing::TempDir folder{"kestro-terminal"};
  std::filesystem::path bin;
  std::filesystem::path records = folder / "records";
  std::string terminal;
  std::string agent;
  Environment base;
};

TEST_F(AgentTerminalRun, TheAgentsWordsReachItUnchangedInItsFolder) {
  auto work = folder / "it's a \"project\"";
  std::filesystem::create_directories(work);
  // Any of these would change if a shell parsed it again: spaces split, $(...) runs, and the empty
  // word vanishes.
  const std::vector<std::string> words{
      "a b", "\"; touch pwned #", "$(touch pwned)", "it's", "%PATH%", ""};
  Launch launch{"Kestro · Codex & co", agent, words, work.string(), {}};
  AgentTerminal::open(launch, base, folder.path().string());
  ASSERT_TRUE(awaitAgent());

  // After -c and its script, sh takes the next word as $0. "kestro" fills that place, so the agent
  // and its words arrive as "$@".
  std::vector<std::string> expected{"-T", "Kestro · Codex & co",         "-e",     "/bin/sh",
                                    "-c", AgentTerminal::keepOpenScript, "kestro", agent};
  expected.insert(expected.end(), words.begin(), words.end());
  EXPECT_EQ(fields(testing::readFile(records / "terminal.args")), expected);
  EXPECT_EQ(fields(testing::readFile(records / "agent.args")), words);
  EXPECT_EQ(testing::readFile(records / "agent.env"), work.string() + "\n/usr/bin:/bin\n");
  // A touch that ran would leave its file in the working folder or in home.
  EXPECT_FALSE(std::filesystem::exists(work / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

TEST_F(AgentTerminalRun, PathFoldersGoInFrontAndTheHomeFolderIsTheDefault) {
  Launch launch{"Kestro · Codex", agent, {}, std::nullopt, {"/opt/node/bin", "/opt/x"}};
  AgentTerminal::open(launch, base, folder.path().string() + "/");
  ASSERT_TRUE(awaitAgent());
  EXPECT_EQ(testing::readFile(records / "agent.env"),
            folder.path().string() + "\n/opt/node/bin:/opt/x:/usr/bin:/bin\n");
}

TEST_F(AgentTerminalRun, AMissingFolderStartsNothing) {
  auto file = folder.write("plain-file", "x");
  for (std::string missing : {(folder / "gone").string(), file.string()}) {
    Launch launch{"Kestro · Codex", agent, {}, missing, {}};
    EXPECT_EQ(failureOf([&] { AgentTerminal::open(launch, base, folder.path().string()); }),
              "会话所在的目录已经不在了：" + missing);
  }
  // A launch that works afterwards is the terminal's only start.
  AgentTerminal::open(Launch{"Kestro · Codex", agent, {}, std::nullopt, {}}, base,
                      folder.path().string());
  ASSERT_TRUE(awaitAgent());
  // The file is appended to, so a start by one of the failed launches would show as a second line.
  EXPECT_EQ(testing::readFile(records / "starts"), "start\n");
}

TEST_F(AgentTerminalRun, TheEnvironmentChangesOnlyWhenFoldersAreGiven) {
  Launch launch{"Kestro · Codex", agent, {}, std::nullopt, {}};
  auto command = AgentTerminal::command(launch, base, "/home/me/");
  EXPECT_EQ(command.environment, base);
  EXPECT_EQ(command.workingDirectory, "/home/me");

  launch.pathDirectories = {"/opt/node/bin"};
  auto withoutPath = base;
  withoutPath.erase("PATH");
  withoutPath["TERMINAL"] = terminal; // found by its path, not on the PATH
  command = AgentTerminal::command(launch, withoutPath, "/home/me");
  auto expected = withoutPath;
  // With no PATH to extend, the new one is the folder alone. A trailing colon would add the
  // current folder to the search.
  expected["PATH"] = "/opt/node/bin";
  EXPECT_EQ(command.environment, expected);
}

// A tray started from an agent's shell inherits that agent's task tool variables: the agent the
// person opens in a terminal must not work as a task of the other one (its tools would answer
// for the wrong task, or refuse). The terminal's own variables stay.
TEST_F(AgentTerminalRun, TheAgentInTheWindowGetsNoInheritedToolVariables) {
  auto printing = script("env-agent", R"(#!/bin/sh
env > "$RECORD_DIR/env.tmp" && mv "$RECORD_DIR/env.tmp" "$RECORD_DIR/agent.envs"
printf '%s\0' "$@" > "$RECORD_DIR/agent.tmp" && mv "$RECORD_DIR/agent.tmp" "$RECORD_DIR/agent.args"
)");
  auto inherited = base;
  inherited["KESTRO_CONTEXT_PIPE"] = "/tmp/agent-pipe";
  inherited["KESTRO_TOOLS_URL"] = "http://127.0.0.1:1/";
  inherited["KESTRO_TASK_TOKEN"] = "the-other-agents-task";
  inherited["KESTRO_CLI"] = "/opt/kestro";
  inherited["KESTRO_RELAY_URL"] = "http://127.0.0.1:2";
  inherited["TERM"] = "xterm-kitty";
  for (const bool withFolders : {false, true}) {
    SCOPED_TRACE(withFolders ? "with PATH folders" : "without");
    // Without this, the second round would find the first round's record and not wait.
    std::filesystem::remove(records / "agent.args");
    Launch launch{"Kestro · Claude Code", printing, {}, std::nullopt, {}};
    if (withFolders) {
      launch.pathDirectories = {"/opt/node/bin"};
    }
    AgentTerminal::open(launch, inherited, folder.path().string());
    ASSERT_TRUE(awaitAgent());
    std::map<std::string, std::string> printed;
    std::istringstream lines(testing::readFile(records / "agent.envs"));
    for (std::string line; std::getline(lines, line);) {
      if (auto equals = line.find('='); equals != std::string::npos) {
        printed[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    for (const char *name :
         {"KESTRO_CONTEXT_PIPE", "KESTRO_TOOLS_URL", "KESTRO_TASK_TOKEN", "KESTRO_CLI"}) {
      EXPECT_FALSE(printed.contains(name)) << name;
    }
    // The relay address stays although it shares the prefix, so variables are removed by name.
    EXPECT_EQ(printed["KESTRO_RELAY_URL"], "http://127.0.0.1:2");
    EXPECT_EQ(printed["TERM"], "xterm-kitty");
    EXPECT_EQ(printed["HOME"], folder.path().string());
    EXPECT_EQ(printed["PATH"], withFolders ? "/opt/node/bin:/usr/bin:/bin" : "/usr/bin:/bin");
  }
}

TEST_F(AgentTerminalRun, TheTerminalIsTheUsersChoiceThenTheSystemsThenXterm) {
  auto env = base;
  // Only the fixture's scripts are on this PATH, so terminals installed on the machine cannot be
  // found.
  env["PATH"] = bin.string();
  EXPECT_EQ(AgentTerminal::findTerminal(env), terminal);
  env["TERMINAL"] = "record-terminal"; // a name on the PATH
  EXPECT_EQ(AgentTerminal::findTerminal(env), terminal);

  env["TERMINAL"] = "no-such-terminal";
  EXPECT_EQ(AgentTerminal::findTerminal(env), std::nullopt);
  // The fallbacks are created in reverse order of preference: xterm is found while it is alone,
  // then x-terminal-emulator has to win over it.
  auto xterm = script("xterm", "#!/bin/sh\n");
  EXPECT_EQ(AgentTerminal::findTerminal(env), xterm);
  auto system = script("x-terminal-emulator", "#!/bin/sh\n");
  EXPECT_EQ(AgentTerminal::findTerminal(env), system);
  env.erase("TERMINAL");
  EXPECT_EQ(AgentTerminal::findTerminal(env), system);

  env["PATH"] = (folder / "empty").string();
  Launch launch{"Kestro · Codex", agent, {}, std::nullopt, {}};
  EXPECT_EQ(failureOf([&] { AgentTerminal::open(launch, env, folder.path().string()); }),
            "打不开终端：找不到终端程序（设置 TERMINAL 或安装 xterm）");
}

} // namespace
} // namespace kestro
