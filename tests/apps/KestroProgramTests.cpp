// The built `kestro` program, run as a child with its own environment: its fixed words, and a
// command that crosses the admin socket to a daemon stand-in served by this test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "support/LoopThread.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Where standard output goes: a file read afterwards, a pipe whose reader has already ended
// (with the signals as a shell leaves them), or a device that is always full.
enum class StandardOutput { captured, readerGone, fullDisk };

// Runs kestro with the given words and extra environment variables, standard input from
// /dev/null and the two output streams captured apart.
Outcome runKestro(const std::vector<std::string> &words,
                  const std::map<std::string, std::string> &variables = {},
                  StandardOutput standardOutput = StandardOutput::captured) {
  const bool readerGone = standardOutput == StandardOutput::readerGone;
  testing::TempDir streams("kestro-streams");
  const std::string outPath = (streams / "out").string();
  const std::string errPath = (streams / "err").string();
  std::vector<std::string> arguments = {testing::builtProgram("kestro").string()};
  arguments.insert(arguments.end(), words.begin(), words.end());
  int pipeEnds[2] = {-1, -1};
  if (readerGone) {
    EXPECT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
  }
  pid_t child = ::fork();
  if (child == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = readerGone ? pipeEnds[1]
              : standardOutput == StandardOutput::fullDisk
                  ? ::open("/dev/full", O_WRONLY)
                  : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (readerGone) {
      ::signal(SIGPIPE, SIG_DFL);
    }
    for (const auto &[name, value] : variables) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char *> argv;
    for (auto &argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (readerGone) {
    ::close(pipeEnds[1]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  Outcome outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = standardOutput == StandardOutput::captured ? testing::readFile(outPath) : "";
  outcome.err = testing::readFile(errPath);
  return outcome;
}

TEST(KestroProgram, PrintsItsVersion) {
  for (const std::string word : {"--version", "version"}) {
    Outcome run = runKestro({word});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "kestro 1.0.5\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(KestroProgram, PrintsItsUsage) {
  for (const auto &words :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    Outcome run = runKestro(words);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(
        "kestro — 在手机上查看、审批这台电脑上的 Codex / Claude Code 任务\n\n用法：\n"
        "  kestro up [--no-pair]          装好后台（登录 Linux 时自动运行）与托盘图标并启动；"
        "还没配对就显示配对二维码\n"
        "  kestro pair [--json] [--no-wait]\n"
        "                                 配对手机（已配对时生成邀请码，再加一台手机）\n"))
        << run.out;
    EXPECT_TRUE(
        run.out.ends_with("  kestro --version\n"
                          "  kestro <命令> --help           这个命令的用法\n\n"
                          "退出码：0 成功 · 1 失败 · 2 用法错误 · 3 后台没有在运行\n\n"
                          "手机任务里的 agent 用的工具：\n"
                          "  kestro share <文件> | link <URL> | list | mcp\n"
                          "  kestro agent list | check <id>   检查 ACP agent\n"
                          "  kestro preview --port <端口> | --dir <目录> · kestro stop <id>   "
                          "把本机网页分享给手机、结束分享\n"))
        << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 34);
  }
}

TEST(KestroProgram, RefusesAnUnknownWord) {
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"Status"}, {"--env", "A=1", "daemon"}, {"bogus", "--help"}}) {
    Outcome run = runKestro(words);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestro：未知命令 " + words.front() + "\n运行 kestro --help 查看用法。\n");
  }
}

// The daemon word's help and its usage errors name the same options.
TEST(KestroProgram, TheDaemonWordsHelpAndUsageErrorsAgree) {
  const std::string synopsis = "kestro daemon [--background] [--env <名字>=<值>]…";
  Outcome help = runKestro({"daemon", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("用法：" + synopsis + "\n")) << help.out;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"daemon", "--env"}, "kestro：--env 后面要跟 <名字>=<值>"},
      {{"daemon", "--env", "NOEQUALS"}, "kestro：--env 后面要跟 <名字>=<值>"},
      {{"daemon", "--bogus"}, "kestro：不认识的选项 --bogus"},
      {{"daemon", "stray"}, "kestro：多余的参数 stray"},
  };
  for (const auto &[words, problem] : cases) {
    Outcome run = runKestro(words);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, problem + "\n用法：" + synopsis + "（kestro daemon --help 查看说明）\n");
  }
}

TEST(KestroProgram, AReaderThatGoesAwayDoesNotEndAWordHalfway) {
  // `kestro uninstall | head -0`: the first line (the hooks removed) reaches nobody, and the
  // word still takes the rest apart, the programs included.
  testing::TempDir home("kestro-gone-reader");
  const std::map<std::string, std::string> variables = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"KESTRO_NO_SCHEDULED_TASK", "1"},
      {"KESTRO_NO_TRAY", "1"}};
  Environment environment(variables.begin(), variables.end());
  const HostPaths paths = HostPaths::forCurrentUser(environment);
  home.write(paths.binaryURL().lexically_relative(home.path()), "program");
  home.write(".claude/settings.json", "{}");
  const ClaudePaths claude(home / ".claude");
  ClaudeHookInstaller::install(claude, paths.dataDirectory);

  Outcome run = runKestro({"uninstall"}, variables, StandardOutput::readerGone);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(
      ClaudeHookInstaller::hasAnyOfOurs(ClaudeHookInstaller::loadSettings(claude.settingsFile())));
  EXPECT_FALSE(std::filesystem::exists(paths.binDirectory));
}

TEST(KestroProgram, OutputThatCannotBeWrittenIsAFailure) {
  // Standard output on a full disk: the offer or status a script asked for never arrives.
  Outcome run = runKestro({"--version"}, {}, StandardOutput::fullDisk);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.starts_with("kestro：写不进标准输出：")) << run.err;
}

TEST(KestroProgram, TheHiddenTerminalWordEndsAtOnceWith64) {
  Outcome run = runKestro({"__pty-exec", "status"});
  EXPECT_EQ(run.exitCode, 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Anywhere but first it is an ordinary argument.
  EXPECT_EQ(runKestro({"bogus", "__pty-exec"}).exitCode, 2);
}

TEST(KestroProgram, NeverLinksTheUIToolkit) {
  auto linked = testing::runProgram({"ldd", testing::builtProgram("kestro").string()});
  ASSERT_EQ(linked.exitCode, 0) << linked.output;
  EXPECT_NE(linked.output.find("libc.so"), std::string::npos) << linked.output;
  EXPECT_EQ(linked.output.find("libQt"), std::string::npos) << linked.output;
}

TEST(KestroProgram, AsksTheRunningDaemonOverItsAdminSocket) {
  testing::TempDir home("kestro-home");
  const std::map<std::string, std::string> variables = {
      {"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}};

  Outcome alone = runKestro({"relay"}, variables);
  EXPECT_EQ(alone.exitCode, 3);
  EXPECT_EQ(alone.err, "kestro：kestro 后台没有在运行（先运行 kestro up）\n");

  Environment environment(variables.begin(), variables.end());
  HostPaths paths = HostPaths::forCurrentUser(environment);
  testing::LoopThread handlers;
  AdminServer daemon(
      paths.adminSocketPath(), handlers.executor(),
      [](AdminRequest request) -> Awaitable<AdminResponse> {
        if (!request.as<AdminRequest::Status>()) {
          co_return AdminResponse::failure("只懂 status");
        }
        AdminResponse response = AdminResponse::success();
        HostStatus status;
        status.relayURL = "http://127.0.0.1:8787";
        status.relayLocked = true;
        response.status = status;
        co_return response;
      },
      AdminServer::Options{.clock = Clock::system()});
  daemon.start();

  Outcome shown = runKestro({"relay"}, variables);
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.out, "Relay：http://127.0.0.1:8787（自定义）（由 KESTRO_RELAY_URL 指定）\n");
  EXPECT_EQ(shown.err, "");

  Outcome refused = runKestro({"relay", "test"}, variables);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "kestro：只懂 status\n");
}

} // namespace
} // namespace kestro
