// The first command word's dispatch, run in-process with captured streams; the words that are
// not built yet must fail plainly, never look like a success.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/HostCLI.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "platform/PlatformTexts.hpp"
#include "support/TempDir.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

struct WordRun {
  int code = -1;
  std::string out;
  std::string err;
};

WordRun runWords(std::vector<std::string> words) {
  testing::TempDir dir("kestro-cli");
  testing::CapturedConsole console;
  Environment environment = {{"XDG_DATA_HOME", dir.path().string()}};
  Commands commands(HostPaths(environment, dir.path(), "0"), environment, console.output());
  boost::asio::io_context context;
  WordRun run;
  run.code = runMain(context, HostCLI::run(std::move(words), commands));
  run.out = console.out();
  run.err = console.err();
  return run;
}

// A runtime folder that is a link is told by `up` at once, before anything starts, and is left
// as it is.
TEST(HostCLI, UpNamesASocketFolderThatIsALinkAtOnce) {
  testing::TempDir dir("kestro-cli");
  testing::CapturedConsole console;
  Environment environment = {{"XDG_DATA_HOME", dir.path().string()},
                             {"KESTRO_NO_SCHEDULED_TASK", "1"},
                             {"KESTRO_NO_TRAY", "1"},
                             {"KESTRO_NO_APP_ENTRY", "1"}};
  const HostPaths paths(environment, dir.path(), "0");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(paths.runtimeDirectory.parent_path());
  fs::create_directory_symlink(dir / "elsewhere", paths.runtimeDirectory);
  // Held as a running daemon would hold it, so that this test never starts one itself.
  const InstanceLock lock(paths.lockFileURL(), std::chrono::seconds(1));
  Commands commands(paths, environment, console.output());
  boost::asio::io_context context;
  EXPECT_EQ(runMain(context, HostCLI::run({"up", "--no-pair"}, commands)), 1);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "kestro：" + std::string(PlatformTexts::socketFolderIsALink) +
                               paths.adminSocketPath().parent_path().string() + "\n");
  EXPECT_TRUE(fs::is_symlink(paths.runtimeDirectory));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(HostCLI, HelpAndVersionWords) {
  for (const auto &words :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    WordRun run = runWords(words);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, HostCLI::usageText() + "\n");
    EXPECT_EQ(run.err, "");
  }
  for (const std::string word : {"--version", "version"}) {
    WordRun run = runWords({word});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "kestro 1.0.5\n");
  }
}

TEST(HostCLI, UnknownWordsAndTheDaemonWordOutsideTheEntry) {
  for (const std::string word : {"Status", "--env", "__pty-exec", "", "STATUS"}) {
    WordRun run = runWords({word, "status"});
    EXPECT_EQ(run.code, 2) << word;
    EXPECT_EQ(run.err, "kestro：未知命令 " + word + "\n运行 kestro --help 查看用法。\n");
    EXPECT_EQ(run.out, "");
  }
  WordRun daemon = runWords({"daemon"});
  EXPECT_EQ(daemon.code, 1);
  EXPECT_EQ(daemon.err, "kestro：daemon 要从入口同步进入（HostCLI.runDaemon）\n");
}

TEST(HostCLI, EveryOtherWordReachesItsCommand) {
  // The task-tool words reach the task tools, which outside a phone-sent task say so.
  for (const auto &arguments : std::vector<std::vector<std::string>>{
           {"share", "file.txt"}, {"preview", "--port", "3000"}, {"list"}}) {
    WordRun run = runWords(arguments);
    EXPECT_EQ(run.code, 2) << arguments[0];
    EXPECT_EQ(run.err, "kestro 只能在 Kestro 从手机下发的任务里使用（缺少 KESTRO_TOOLS_URL / "
                       "KESTRO_TASK_TOKEN）\n");
    EXPECT_EQ(run.out, "");
  }
  // `agent` reaches the ACP probe, which needs no daemon.
  WordRun agent = runWords({"agent"});
  EXPECT_EQ(agent.code, 2);
  EXPECT_TRUE(
      agent.err.starts_with("kestro：agent 后面要跟 list 或 check\n用法：\n  kestro agent list"))
      << agent.err;
  // The words that need the daemon say that none runs (the option words are found anywhere).
  std::vector<std::vector<std::string>> needDaemon = {{"relay"},
                                                      {"pair", "--json"},
                                                      {"agents"},
                                                      {"phones"},
                                                      {"phones", "remove", "p1"},
                                                      {"terminals", "end"},
                                                      {"unpair", "--yes"},
                                                      {"agents", "disable", "codex"}};
  // One text and one exit code, whichever word meets the missing daemon.
  needDaemon.push_back({"status"});
  for (const auto &arguments : needDaemon) {
    WordRun run = runWords(arguments);
    EXPECT_EQ(run.code, Commands::exitDaemonNotRunning) << arguments[0];
    EXPECT_EQ(run.err, "kestro：kestro 后台没有在运行（先运行 kestro up）\n") << arguments[0];
  }
  WordRun statusJSON = runWords({"status", "--json"});
  EXPECT_EQ(statusJSON.code, 3);
  EXPECT_EQ(statusJSON.out, "{\"daemon\":\"stopped\",\"version\":\"1.0.5\"}\n");
  WordRun down = runWords({"down"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out, "✓ 后台本来就没有在运行\n");
  // `uninstall --purge` is handed both options: off a terminal and without --yes it refuses.
  WordRun purge = runWords({"uninstall", "--purge"});
  EXPECT_EQ(purge.code, 1);
  EXPECT_EQ(purge.err, "kestro：--purge 会删除配对凭据与数据，之后要重新配对。确定吗？ "
                       "不在终端里，加 --yes 确认\n");
  WordRun logs = runWords({"logs", "--follow"});
  EXPECT_EQ(logs.code, 0);
  EXPECT_TRUE(logs.out.starts_with("! 还没有日志（")) << logs.out;
}

TEST(HostCLI, UsageErrorsOfTheDaemonWords) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"agents", "enable"}, "用法：kestro agents [--json] [enable|disable <kind>]"},
      {{"agents", "on", "claude"}, "用法：kestro agents [--json] [enable|disable <kind>]"},
      {{"phones", "remove"}, "用法：kestro phones remove <id>（id 见 kestro phones）"},
      {{"phones", "list"}, "用法：kestro phones [--json] [remove <id>]"},
      {{"terminals", "close"}, "用法：kestro terminals [--json] [end]"},
  };
  for (const auto &[arguments, usage] : cases) {
    WordRun run = runWords(arguments);
    EXPECT_EQ(run.code, 2) << usage;
    EXPECT_EQ(run.err, "kestro：" + usage + "\n");
  }
  // An id far longer than any phone's is refused here, named in short.
  WordRun longId = runWords({"phones", "remove", std::string(100000, 'x')});
  EXPECT_EQ(longId.code, 1);
  EXPECT_EQ(longId.err,
            "kestro：没有这台手机：" + std::string(40, 'x') + "…（id 见 kestro phones）\n");
  // Without a daemon `unpair` says so first, rather than ask for a --yes it could not act on.
  WordRun unpair = runWords({"unpair"});
  EXPECT_EQ(unpair.code, Commands::exitDaemonNotRunning);
  EXPECT_EQ(unpair.err, "kestro：kestro 后台没有在运行（先运行 kestro up）\n");
}

TEST(HostCLI, DaemonOptions) {
  struct Case {
    std::vector<std::string> words;
    bool background;
    Environment environment;
    std::optional<std::string> unknown = std::nullopt;
  };
  const Environment start = {{"A", "0"}, {"KEEP", "1"}};
  const std::vector<Case> cases = {
      {{}, false, start},
      {{"--background"}, true, start},
      {{"--env", "A=B=C"}, false, {{"A", "B=C"}, {"KEEP", "1"}}},
      {{"--env", "=x", "--env", "E="}, false, {{"", "x"}, {"A", "0"}, {"E", ""}, {"KEEP", "1"}}},
      {{"--env", "A=1", "--env", "A=2"}, false, {{"A", "2"}, {"KEEP", "1"}}},
      // Anything else is kept as the first word the daemon does not take.
      {{"--env"}, false, start, "--env"},
      {{"--env", "NOEQUALS"}, false, start, "--env"},
      {{"--env", "--background"}, true, start, "--env"},
      {{"stray", "--env", "B=2", "--Background"},
       false,
       {{"A", "0"}, {"B", "2"}, {"KEEP", "1"}},
       "stray"},
  };
  for (const auto &testCase : cases) {
    auto options = HostCLI::parseDaemonArguments(testCase.words, start);
    EXPECT_EQ(options.background, testCase.background);
    EXPECT_EQ(options.environment, testCase.environment);
    EXPECT_EQ(options.unknown, testCase.unknown);
  }
}

TEST(HostCLI, FixedFacts) {
  EXPECT_EQ(build::version, "1.0.5");
  EXPECT_EQ(HostCLI::toolSubcommands(), (std::set<std::string, std::less<>>{
                                            "share", "link", "preview", "stop", "list", "mcp"}));
  // The kernel's record of this test program.
  EXPECT_TRUE(RunningProgram::executablePath().ends_with("/host_kit_tests"));
  EXPECT_EQ(HostCLI::usageText().find("Windows"), std::string::npos);
}

} // namespace
} // namespace kestro
