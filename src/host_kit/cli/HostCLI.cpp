#include "host_kit/cli/HostCLI.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "host_kit/cli/Commands.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/Console.hpp"
#include "platform/PlatformTexts.hpp"

namespace kestro {

namespace {

std::string &programArgument() {
  static std::string argument;
  return argument;
}

bool hasOption(const Commands::Arguments &rest, std::string_view option) {
  return std::find(rest.begin(), rest.end(), option) != rest.end();
}

using WordAction = std::function<Awaitable<int>(Commands &, const Commands::Arguments &all,
                                                const Commands::Arguments &rest)>;

// The command words and what each runs; options are found anywhere after the word.
const std::map<std::string, WordAction, std::less<>> &wordTable() {
  static const std::map<std::string, WordAction, std::less<>> table = [] {
    std::map<std::string, WordAction, std::less<>> words;
    words["up"] = [](Commands &c, const auto &, const auto &rest) {
      return c.up(hasOption(rest, "--no-pair"));
    };
    words["pair"] = [](Commands &c, const auto &, const auto &rest) {
      return c.pair(hasOption(rest, "--json"), !hasOption(rest, "--no-wait"));
    };
    words["status"] = [](Commands &c, const auto &, const auto &rest) {
      return c.status(hasOption(rest, "--json"));
    };
    words["agents"] = [](Commands &c, const auto &, const auto &rest) { return c.agents(rest); };
    words["phones"] = [](Commands &c, const auto &, const auto &rest) { return c.phones(rest); };
    words["terminals"] = [](Commands &c, const auto &, const auto &rest) {
      return c.terminals(rest);
    };
    words["unpair"] = [](Commands &c, const auto &, const auto &rest) {
      return c.unpair(hasOption(rest, "--yes"));
    };
    words["relay"] = [](Commands &c, const auto &, const auto &rest) { return c.relay(rest); };
    words["logs"] = [](Commands &c, const auto &, const auto &rest) {
      return c.logs(hasOption(rest, "-f") || hasOption(rest, "--follow"));
    };
    words["down"] = [](Commands &c, const auto &, const auto &) { return c.down(); };
    words["uninstall"] = [](Commands &c, const auto &, const auto &rest) {
      return c.uninstall(hasOption(rest, "--purge"), hasOption(rest, "--yes"));
    };
    words["tray"] = [](Commands &c, const auto &, const auto &) { return c.tray(); };
    words["settings"] = [](Commands &c, const auto &, const auto &) {
      return c.openWindow("settings");
    };
    words["open"] = [](Commands &c, const auto &, const auto &) { return c.openWindow("home"); };
    words["update"] = [](Commands &c, const auto &, const auto &rest) {
      return c.update(hasOption(rest, "--refresh-cache"));
    };
    words["agent"] = [](Commands &c, const auto &, const auto &rest) { return c.agent(rest); };
    for (const auto &tool : HostCLI::toolSubcommands()) {
      words[tool] = [](Commands &c, const auto &all, const auto &) { return c.tool(all); };
    }
    return words;
  }();
  return table;
}

} // namespace

const std::set<std::string, std::less<>> &HostCLI::toolSubcommands() {
  static const std::set<std::string, std::less<>> words = {"share", "link", "preview",
                                                           "stop",  "list", "mcp"};
  return words;
}

void HostCLI::rememberProgramArgument(std::string argument) {
  programArgument() = std::move(argument);
}

std::string HostCLI::executablePath() {
  if (auto path = System::runningProgramPath()) {
    return *path;
  }
  std::string argument = programArgument().empty() ? "kestro" : programArgument();
  std::filesystem::path path(argument);
  if (!argument.starts_with("/")) {
    std::error_code ec;
    path = std::filesystem::current_path(ec) / path;
  }
  return path.lexically_normal().string();
}

std::string HostCLI::usageText() {
  const std::vector<std::string_view> lines = {
      "kestro — 在手机上查看、审批这台电脑上的 Codex / Claude Code 任务",
      "",
      "用法：",
      PlatformTexts::usageUpLine,
      "  kestro pair [--json] [--no-wait]",
      "                                 配对手机（已配对时生成邀请码，再加一台手机）",
      "  kestro status [--json]         连接状态、已配对手机、检测到的 Agent",
      "  kestro agents [enable|disable <kind>]",
      "                                 查看或开关 Agent（kind 如 claude、codex；ACP agent 写 "
      "acp:<id>）",
      "  kestro phones [remove <id>]    列出或移除已配对的手机",
      "  kestro terminals [end]         查看或结束手机在这台电脑上开的终端（「操作电脑」）",
      "  kestro unpair [--yes]          解散整个配对组（所有手机都要重新扫码）",
      "  kestro logs [-f]               查看后台日志",
      "  kestro down                    停止后台（凭据保留）",
      "  kestro update                  更新到最新版本",
      "  kestro uninstall [--purge] [--yes]",
      "                                 卸载后台、托盘与本程序；--purge 同时删除凭据与数据",
      "  kestro tray                    打开通知区域里的 Kestro 图标",
      "  kestro open                    打开 Kestro 主窗口（本机 Agent 与打开它们的按钮）",
      "  kestro settings                打开设置窗口",
      "  kestro daemon                  在前台运行后台进程（调试用）",
      "  kestro --version",
      "",
      "手机任务里的 agent 用的工具：",
      "  kestro share <文件> | link <URL> | list | mcp",
      "  kestro agent list | check <id>   检查 ACP agent",
      PlatformTexts::usagePreviewLine,
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += lines[i];
  }
  return text;
}

Awaitable<int> HostCLI::run(std::vector<std::string> arguments, Environment environment) {
  HostPaths paths = HostPaths::forCurrentUser(environment);
  Commands commands(std::move(paths), std::move(environment), Output());
  int code = co_await run(std::move(arguments), commands);
  co_return code;
}

Awaitable<int> HostCLI::run(std::vector<std::string> arguments, Commands &commands) {
  const Output &output = commands.output();
  const std::string word = arguments.empty() ? std::string() : arguments.front();
  if (arguments.empty() || word == "-h" || word == "--help" || word == "help") {
    output.print(usageText());
    co_return 0;
  }
  if (word == "--version" || word == "version") {
    output.print("kestro " + std::string(version));
    co_return 0;
  }
  if (word == "daemon") {
    output.error("daemon 要从入口同步进入（HostCLI.runDaemon）");
    co_return 1;
  }
  const auto &table = wordTable();
  auto entry = table.find(word);
  if (entry == table.end()) {
    output.error("未知命令 " + word + "\n运行 kestro --help 查看用法。");
    co_return 2;
  }
  const Commands::Arguments rest(arguments.begin() + 1, arguments.end());
  int code = co_await entry->second(commands, arguments, rest);
  co_return code;
}

HostCLI::DaemonOptions HostCLI::parseDaemonArguments(const std::vector<std::string> &arguments,
                                                     Environment environment) {
  DaemonOptions options;
  options.environment = std::move(environment);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string &word = arguments[i];
    if (word == "--background") {
      options.background = true;
    } else if (word == "--env" && i + 1 < arguments.size()) {
      const std::string &setting = arguments[i + 1];
      if (auto equals = setting.find('='); equals != std::string::npos) {
        options.environment[setting.substr(0, equals)] = setting.substr(equals + 1);
        ++i;
      }
    }
  }
  return options;
}

int HostCLI::runDaemon(const std::vector<std::string> &arguments, Environment environment) {
  DaemonOptions options = parseDaemonArguments(arguments, std::move(environment));
  HostPaths paths = HostPaths::forCurrentUser(options.environment);
  auto daemon = std::make_shared<Daemon>(std::move(paths), std::move(options.environment),
                                         options.background);
  return daemon->run();
}

void ConsoleSetup::prepare() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

int ConsoleEntry::main(int argc, char **argv) {
  ConsoleSetup::prepare();
  HostCLI::rememberProgramArgument(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  Environment environment = System::currentEnvironment();
  if (!arguments.empty() && arguments.front() == "daemon") {
    return HostCLI::runDaemon({arguments.begin() + 1, arguments.end()}, std::move(environment));
  }
  boost::asio::io_context context;
  try {
    return runMain(context, HostCLI::run(std::move(arguments), std::move(environment)));
  } catch (...) {
    Output().error(describeForUser(std::current_exception()));
    return 1;
  }
}

} // namespace kestro
