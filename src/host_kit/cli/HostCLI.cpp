/*
 * Turns the program's command line into one call on Commands, or into a running Daemon, and hands
 * back the process exit code. ConsoleEntry::main prepares the process and then takes one of two
 * paths: the daemon word runs synchronously through runDaemon, while other words run as a
 * coroutine on an io_context. That coroutine looks the word up in a static table, checks the
 * arguments against its entry and awaits the entry's action. The same table supplies the usage
 * texts, so a word's accepted options and its help sit side by side. Usage errors are caught
 * before an action starts and end with code 2.
 */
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
#include "host_kit/paths/RunningProgram.hpp"
#include "platform/Console.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "util/BuildConfig.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

// One command word: its synopsis (after "kestro "), what it does, the options it takes and how
// many plain words may follow it. `words` holds the plain words, `options` the options given.
struct ParsedWords {
  // The whole argument list with the command word still at index 0, whereas `words` starts after
  // it. For `kestro phones remove 7`, `all` is {phones, remove, 7} and `words` is {remove, 7}.
  Commands::Arguments all;
  Commands::Arguments words;
  // A set keeps neither the order nor the count of the options, so parseWords has to notice a
  // repeat before it inserts.
  std::set<std::string, std::less<>> options;
  bool has(std::string_view option) const { return options.contains(option); }
};

using WordAction = std::function<Awaitable<int>(Commands &, const ParsedWords &)>;

// Entries are filled positionally, so a new field in the middle shifts the initializers below. The
// string_view members own nothing: the texts they point to must outlive the static tables.
struct WordSpec {
  std::string_view synopsis;
  std::string_view summary;
  std::vector<std::string_view> options;
  // With 0, the first plain word after the command word is already a usage error.
  std::size_t maxWords = 0;
  // Handed the whole argument list without any checking (the word's own parser checks it).
  bool passThrough = false;
  // Empty in the two daemon specs, which serve only for usage text. Calling an empty std::function
  // throws, so those specs must stay out of the table that run dispatches from.
  WordAction action;
};

// Built once, on the first call, and unchanged afterwards, so references to entries stay valid for
// the rest of the program. The transparent comparator lets usageText look words up by string_view
// without building a string.
const std::map<std::string, WordSpec, std::less<>> &wordTable() {
  static const std::map<std::string, WordSpec, std::less<>> table = [] {
    std::map<std::string, WordSpec, std::less<>> words;
    words["up"] = {"kestro up [--no-pair]",
                   PlatformTexts::usageUpSummary,
                   {"--no-pair"},
                   0,
                   false,
                   [](Commands &c, const ParsedWords &p) { return c.up(p.has("--no-pair")); }};
    words["pair"] = {"kestro pair [--json] [--no-wait]",
                     "配对手机（已配对时生成邀请码，再加一台手机）",
                     {"--json", "--no-wait"},
                     0,
                     false,
                     [](Commands &c, const ParsedWords &p) {
                       // The second argument is inverted: plain `kestro pair` passes (false,
                       // true), and `kestro pair --json --no-wait` passes (true, false).
                       return c.pair(p.has("--json"), !p.has("--no-wait"));
                     }};
    words["status"] = {"kestro status [--json]",
                       "连接状态、已配对手机、检测到的 Agent",
                       {"--json"},
                       0,
                       false,
                       [](Commands &c, const ParsedWords &p) { return c.status(p.has("--json")); }};
    words["agents"] = {
        "kestro agents [--json] [enable|disable <kind>]",
        "查看或开关 Agent（kind 如 claude、codex；ACP agent 写 acp:<id>）",
        {"--json"},
        2,
        false,
        [](Commands &c, const ParsedWords &p) { return c.agents(p.words, p.has("--json")); }};
    words["phones"] = {
        "kestro phones [--json] [remove <id>]",
        "列出或移除已配对的手机",
        {"--json"},
        2,
        false,
        [](Commands &c, const ParsedWords &p) { return c.phones(p.words, p.has("--json")); }};
    words["terminals"] = {
        "kestro terminals [--json] [end]",
        "查看或结束手机在这台电脑上开的终端（「操作电脑」）",
        {"--json"},
        1,
        false,
        [](Commands &c, const ParsedWords &p) { return c.terminals(p.words, p.has("--json")); }};
    words["unpair"] = {"kestro unpair [--yes]",
                       "解散整个配对组（所有手机都要重新扫码）",
                       {"--yes"},
                       0,
                       false,
                       [](Commands &c, const ParsedWords &p) { return c.unpair(p.has("--yes")); }};
    words["relay"] = {"kestro relay [--json] [prod|test|<url>] [--unpair]",
                      "查看或切换后台用的 Relay（开发用；--unpair 允许切换时解散配对）",
                      {"--json", "--unpair"},
                      1,
                      false,
                      [](Commands &c, const ParsedWords &p) {
                        // parseWords has already moved --unpair out of the plain words, so it is
                        // put back at the end for relay to find. `kestro relay --unpair test` and
                        // `kestro relay test --unpair` both arrive as {test, --unpair}. The copy
                        // is needed because the parsed words are const here.
                        Commands::Arguments arguments = p.words;
                        if (p.has("--unpair")) {
                          arguments.push_back("--unpair");
                        }
                        return c.relay(std::move(arguments), p.has("--json"));
                      }};
    // The two spellings are separate options to parseWords, so giving both is accepted and means
    // the same as giving one.
    words["logs"] = {
        "kestro logs [-f]",
        "查看后台日志（-f 持续跟着看）",
        {"-f", "--follow"},
        0,
        false,
        [](Commands &c, const ParsedWords &p) { return c.logs(p.has("-f") || p.has("--follow")); }};
    words["down"] = {
        "kestro down", "停止后台（凭据保留）", {}, 0, false, [](Commands &c, const ParsedWords &) {
          return c.down();
        }};
    // The option is accepted although the synopsis does not show it; it must stay in this list or
    // parseWords would reject it as unknown.
    words["update"] = {
        "kestro update",
        "更新到最新版本",
        {"--refresh-cache"},
        0,
        false,
        [](Commands &c, const ParsedWords &p) { return c.update(p.has("--refresh-cache")); }};
    words["uninstall"] = {"kestro uninstall [--purge] [--yes]",
                          "卸载后台、托盘与本程序；--purge 同时删除凭据与数据",
                          {"--purge", "--yes"},
                          0,
                          false,
                          [](Commands &c, const ParsedWords &p) {
                            return c.uninstall(p.has("--purge"), p.has("--yes"));
                          }};
    words["tray"] = {"kestro tray",
                     "打开通知区域里的 Kestro 图标",
                     {},
                     0,
                     false,
                     [](Commands &c, const ParsedWords &) { return c.tray(); }};
    words["open"] = {"kestro open",
                     "打开 Kestro 主窗口（本机 Agent 与打开它们的按钮）",
                     {},
                     0,
                     false,
                     [](Commands &c, const ParsedWords &) { return c.openWindow("home"); }};
    words["settings"] = {
        "kestro settings", "打开设置窗口", {}, 0, false, [](Commands &c, const ParsedWords &) {
          return c.openWindow("settings");
        }};
    words["agent"] = {"kestro agent list | check <id> [--prompt <文字>]",
                      "检查 ACP agent",
                      {},
                      0,
                      true,
                      [](Commands &c, const ParsedWords &p) {
                        // Drops the command word, so `kestro agent check x` arrives as {check, x}.
                        // Skipping one element is valid because the lookup that led here needed a
                        // first argument.
                        return c.agent({p.all.begin() + 1, p.all.end()});
                      }};
    // The task tools parse their own words and answer --help with their own text.
    for (const auto &tool : HostCLI::toolSubcommands()) {
      // The full list goes on, command word included, because one action serves all the tools and
      // the first element is what tells them apart. The synopsis is empty, so wordUsage has
      // nothing useful to print for these entries.
      words[tool] = {"", "",   {},
                     0,  true, [](Commands &c, const ParsedWords &p) { return c.tool(p.all); }};
    }
    return words;
  }();
  return table;
}

// The daemon word, run by the entry before the dispatch; listed for its usage.
const WordSpec &daemonSpec() {
  static const WordSpec spec{
      "kestro daemon", "在前台运行后台进程（调试用）", {"--background", "--env"}, 0, false, {}};
  return spec;
}

// The daemon word with its options, as its help and its usage errors show it.
const WordSpec &daemonOptionsSpec() {
  static const WordSpec spec{
      "kestro daemon [--background] [--env <名字>=<值>]…",
      "在前台运行后台进程（调试用）；--background 只写日志文件，--env 为它设一个环境变量",
      {"--background", "--env"},
      0,
      false,
      {}};
  return spec;
}

// These numbers are the contract with scripts; the literal return codes in this file have to agree
// with them.
constexpr std::string_view exitCodesLine =
    "退出码：0 成功 · 1 失败 · 2 用法错误 · 3 后台没有在运行";

// "用法：" and the synopsis, the summary under it, and the exit codes.
std::string wordUsage(const WordSpec &spec) {
  return "用法：" + std::string(spec.synopsis) + "\n  " + std::string(spec.summary) + "\n\n" +
         std::string(exitCodesLine);
}

// A usage line of the overview: the synopsis, then the summary at column 33, or on the next
// line when the synopsis is too long for that.
std::string overviewLine(const WordSpec &spec) {
  // Counts the characters in front of the summary. `  kestro up [--no-pair]` is 23 long and gets
  // 10 spaces. A line of 31 still fits with a gap of two, and one of 32 wraps. The size is in
  // bytes, which equals the width only for ASCII synopses, as those listed in the overview are.
  constexpr std::size_t column = 33;
  std::string line = "  " + std::string(spec.synopsis);
  if (line.size() + 2 > column) {
    line += "\n";
    line += std::string(column, ' ');
  } else {
    line += std::string(column - line.size(), ' ');
  }
  return line + std::string(spec.summary);
}

bool isHelpOption(std::string_view word) { return word == "-h" || word == "--help"; }

// Splits the words after the command word into options and plain words ("--" ends the options;
// a lone "-" is a plain word). A help option wins over everything else. Otherwise an option the
// word does not take, or more plain words than it takes, is a usage error: the message and the
// word's usage go to standard error.
enum class ParseOutcome { run, help, usageError };
// `arguments` must not be empty: index 0 is the command word, which the loop skips and the error
// text quotes.
ParseOutcome parseWords(const WordSpec &spec, const Commands::Arguments &arguments,
                        ParsedWords &parsed, const Output &output) {
  parsed.all = arguments;
  bool optionsEnded = false;
  // Holds the first problem only. Scanning goes on after it, because a later help option still has
  // to win: `kestro up extra --help` prints the help and returns 0.
  std::optional<std::string> problem;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string &word = arguments[i];
    if (!optionsEnded && isHelpOption(word)) {
      return ParseOutcome::help;
    }
    if (!optionsEnded && word == "--") {
      // From here on words starting with a dash are plain, including `--help` and a second `--`,
      // and they count towards maxWords.
      optionsEnded = true;
    } else if (!optionsEnded && word.size() > 1 && word.front() == '-') {
      if (std::find(spec.options.begin(), spec.options.end(), word) == spec.options.end()) {
        problem = problem.value_or("不认识的选项 " + word);
      } else if (parsed.options.contains(word)) {
        problem = problem.value_or("重复的选项 " + word);
      }
      // Has to follow the repeat check, which would otherwise fire on an option's first use. An
      // unknown option is stored as well, without effect, since the recorded problem keeps the
      // action from running.
      parsed.options.insert(word);
    } else if (parsed.words.size() >= spec.maxWords) {
      // With maxWords 1, `kestro terminals end now` accepts `end` and reports `now`.
      problem = problem.value_or("多余的参数 " + word);
    } else {
      parsed.words.push_back(word);
    }
  }
  if (problem) {
    output.error(*problem);
    output.errorLine("用法：" + std::string(spec.synopsis) + "（kestro " + arguments.front() +
                     " --help 查看说明）");
    return ParseOutcome::usageError;
  }
  return ParseOutcome::run;
}

} // namespace

const std::set<std::string, std::less<>> &HostCLI::toolSubcommands() {
  // wordTable makes a pass-through entry for each of these, so a word added here is dispatched to
  // Commands::tool without further changes to the table.
  static const std::set<std::string, std::less<>> words = {"share", "link", "preview",
                                                           "stop",  "list", "mcp"};
  return words;
}

std::string HostCLI::usageText() {
  const auto &words = wordTable();
  std::vector<std::string> lines = {
      "kestro — 在手机上查看、审批这台电脑上的 Codex / Claude Code 任务",
      "",
      "用法：",
  };
  // Listed by hand because the map would give alphabetical order. Each name must exist in the
  // table: the result of find is dereferenced unchecked.
  for (const std::string_view word :
       {"up", "pair", "status", "agents", "phones", "terminals", "unpair", "relay", "logs", "down",
        "update", "uninstall", "tray", "open", "settings"}) {
    lines.push_back(overviewLine(words.find(word)->second));
  }
  lines.push_back(overviewLine(daemonSpec()));
  lines.push_back("  kestro --version");
  lines.push_back("  kestro <命令> --help           这个命令的用法");
  lines.push_back("");
  lines.push_back(std::string(exitCodesLine));
  lines.push_back("");
  lines.push_back("手机任务里的 agent 用的工具：");
  lines.push_back("  kestro share <文件> | link <URL> | list | mcp");
  lines.push_back("  kestro agent list | check <id>   检查 ACP agent");
  lines.push_back(std::string(PlatformTexts::usagePreviewLine));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, so the text ends without one.
    if (i > 0) {
      text += '\n';
    }
    text += lines[i];
  }
  return text;
}

// Expects the arguments after the daemon word. A help option counts at any position, even directly
// after `--env`, and nothing else is checked first.
std::optional<std::string> HostCLI::daemonUsage(const std::vector<std::string> &arguments) {
  if (std::any_of(arguments.begin(), arguments.end(), isHelpOption)) {
    return wordUsage(daemonOptionsSpec());
  }
  return std::nullopt;
}

Awaitable<int> HostCLI::run(std::vector<std::string> arguments, Environment environment) {
  // The paths are derived before the environment is moved into Commands; the other order would
  // read a moved-from map.
  HostPaths paths = HostPaths::forCurrentUser(environment);
  Commands commands(std::move(paths), std::move(environment), Output());
  // Awaited here instead of returning the inner awaitable, because the other overload holds
  // `commands` by reference and this coroutine's frame is what keeps it alive.
  int code = co_await run(std::move(arguments), commands);
  co_return code;
}

Awaitable<int> HostCLI::run(std::vector<std::string> arguments, Commands &commands) {
  const Output &output = commands.output();
  const std::string word = arguments.empty() ? std::string() : arguments.front();
  // Further arguments are ignored, so `kestro help up` prints the general overview, not the usage
  // of `up`.
  if (arguments.empty() || word == "-h" || word == "--help" || word == "help") {
    output.print(usageText());
    co_return 0;
  }
  if (word == "--version" || word == "version") {
    if (arguments.size() > 1) {
      output.error("多余的参数 " + arguments[1]);
      output.errorLine("用法：kestro --version");
      co_return 2;
    }
    output.print("kestro " + std::string(build::version));
    co_return 0;
  }
  // The word is missing from the table, so without this branch a direct caller of run would be
  // told that the command is unknown.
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
  const WordSpec &spec = entry->second;
  ParsedWords parsed;
  if (spec.passThrough) {
    parsed.all = arguments;
    // A help option wins over everything else, as with the other words (a prompt text after
    // `--prompt` is no option).
    const auto help = [&arguments] {
      // True while the next argument is the text of `--prompt`. In `agent check x --prompt --help`
      // the last word is text and no help is shown. In `--prompt --prompt --help` the second
      // `--prompt` is the text, so the flag falls back to false and `--help` counts.
      bool promptText = false;
      for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (!promptText && isHelpOption(arguments[i])) {
          return true;
        }
        promptText = !promptText && arguments[i] == "--prompt";
      }
      return false;
    };
    // Limited to `agent`, since the tool words answer help themselves.
    if (word == "agent" && help()) {
      output.print(wordUsage(spec));
      co_return 0;
    }
  } else {
    switch (parseWords(spec, arguments, parsed, output)) {
    case ParseOutcome::help:
      output.print(wordUsage(spec));
      co_return 0;
    case ParseOutcome::usageError:
      co_return 2;
    case ParseOutcome::run:
      break;
    }
  }
  // `parsed` is handed over by reference and lives in this frame, so the action must be awaited to
  // its end before returning.
  int code = co_await spec.action(commands, parsed);
  co_return code;
}

// Prints nothing: the first argument it cannot use is left in `unknown`, and the caller must check
// that before using the rest.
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
      // Splits at the first equals sign, so `A=b=c` sets A to `b=c` and `A=` sets it to an empty
      // text. The setting replaces an inherited value, and a later one for the same name replaces
      // an earlier one.
      if (auto equals = setting.find('='); equals != std::string::npos) {
        options.environment[setting.substr(0, equals)] = setting.substr(equals + 1);
        // Consumes the setting, which would otherwise be read as an argument of its own. The
        // continue keeps a good setting from reaching the line that records `--env` as unusable.
        ++i;
        continue;
      }
      // The following word has no equals sign, as in `--env FOO`. The index stays put, so FOO is
      // looked at next, but `--env` remains the one reported. A trailing `--env` ends up in
      // `unknown` through the branch below.
      options.unknown = options.unknown.value_or(word);
    } else if (!options.unknown) {
      options.unknown = word;
    }
  }
  return options;
}

int HostCLI::runDaemon(const std::vector<std::string> &arguments, Environment environment) {
  DaemonOptions options = parseDaemonArguments(arguments, std::move(environment));
  if (options.unknown) {
    Output output;
    output.error(*options.unknown == "--env" ? std::string("--env 后面要跟 <名字>=<值>")
                 : options.unknown->starts_with("-") ? "不认识的选项 " + *options.unknown
                                                     : "多余的参数 " + *options.unknown);
    output.errorLine("用法：" + std::string(daemonOptionsSpec().synopsis) +
                     "（kestro daemon --help 查看说明）");
    return 2;
  }
  // The daemon's lines go to its log file (in the foreground also to the terminal): each carries
  // the local time besides its level.
  PlatformLogger::stampLocalTimes(true);
  // Uses the environment with the `--env` settings applied, so they can influence the paths, and
  // must come before the next statement moves it away.
  HostPaths paths = HostPaths::forCurrentUser(options.environment);
  auto daemon = std::make_shared<Daemon>(std::move(paths), std::move(options.environment),
                                         options.background);
  return daemon->run();
}

// Unbuffered output shows up at once and makes a failed write visible at the call that caused it.
// setvbuf has to run before anything is written to the stream.
void ConsoleSetup::prepare() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

int ConsoleEntry::main(int argc, char **argv) {
  // A reader of standard output that goes away (`kestro up | grep -q …`) must not end a word
  // halfway through its steps: its writes fail instead, and `logs -f`, which would write for
  // ever, stops on that.
  System::ignoreBrokenPipeSignal();
  ConsoleSetup::prepare();
  // A process can be started with an empty argv, hence the fallback to an empty text.
  RunningProgram::rememberProgramArgument(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  Environment environment = System::currentEnvironment();
  if (!arguments.empty() && arguments.front() == "daemon") {
    // The daemon word is cut off here, which is why parseDaemonArguments starts at index 0 while
    // parseWords starts at 1.
    if (auto usage = HostCLI::daemonUsage({arguments.begin() + 1, arguments.end()})) {
      Output().print(*usage);
      return 0;
    }
    return HostCLI::runDaemon({arguments.begin() + 1, arguments.end()}, std::move(environment));
  }
  boost::asio::io_context context;
  // Stays at failure if the word throws before giving a code.
  int code = 1;
  try {
    code = runMain(context, HostCLI::run(std::move(arguments), std::move(environment)));
  } catch (...) {
    Output().error(describeForUser(std::current_exception()));
  }
  // What the word printed did not all arrive (`kestro pair --json --no-wait > offer.json` on a
  // full disk): a success would leave a script with an empty or cut file.
  if (const int lost = ConsoleIO::failedOutputWrite(); lost != 0 && code == 0) {
    Output().error("写不进标准输出：" + System::errorMessage(lost));
    // Only a success is turned into a failure; a word's own nonzero code is kept.
    code = 1;
  }
  return code;
}

} // namespace kestro
