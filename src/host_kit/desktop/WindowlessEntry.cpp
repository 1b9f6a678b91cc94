#include "host_kit/desktop/WindowlessEntry.hpp"

#include <algorithm>

namespace kestro::WindowlessEntry {

namespace {

bool isHelpOption(std::string_view word) { return word == "-h" || word == "--help"; }

// "用法：" and the synopsis, the summary under it, and the exit codes.
std::string wordHelp(std::string_view synopsis, std::string_view summary) {
  return "用法：" + std::string(synopsis) + "\n  " + std::string(summary) +
         "\n\n退出码：0 成功 · 1 失败 · 2 用法错误";
}

Choice usageError(std::string problem, std::string_view synopsis, std::string_view word) {
  Choice choice;
  choice.mode = Choice::Mode::usageError;
  choice.text = "kestrow：" + problem + "\n用法：" + std::string(synopsis) + "（kestrow " +
                std::string(word) + " --help 查看说明）";
  return choice;
}

Choice help(std::string text) {
  Choice choice;
  choice.mode = Choice::Mode::help;
  choice.text = std::move(text);
  return choice;
}

std::string problemWith(const std::string &word) {
  return (word.size() > 1 && word.starts_with('-') ? "不认识的选项 " : "多余的参数 ") + word;
}

Choice daemonChoice(const std::vector<std::string> &arguments) {
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (std::any_of(rest.begin(), rest.end(), [](const auto &w) { return isHelpOption(w); })) {
    return help(wordHelp(daemonSynopsis, "在后台运行 kestro daemon，输出写进 daemon.log（登录时由"
                                         "用户服务启动，通常不用手动运行）"));
  }
  // Only what the logon unit passes on: `--env` with a name and a value.
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    if (rest[i] != "--env") {
      return usageError(problemWith(rest[i]), daemonSynopsis, "daemon");
    }
    if (i + 1 >= rest.size() || rest[i + 1].find('=') == std::string::npos ||
        rest[i + 1].starts_with('=')) {
      return usageError("--env 后面要跟 <名字>=<值>", daemonSynopsis, "daemon");
    }
  }
  Choice choice;
  choice.mode = Choice::Mode::daemon;
  choice.daemonArguments = rest;
  return choice;
}

Choice trayChoice(const std::vector<std::string> &arguments) {
  Choice choice;
  choice.mode = Choice::Mode::tray;
  std::optional<std::string> problem;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string &word = arguments[i];
    if (isHelpOption(word)) {
      return help(wordHelp(traySynopsis, "显示通知区域里的 Kestro 图标；--settings 同时打开设置"
                                         "窗口，--home 同时打开主窗口"));
    }
    if (word == "--settings") {
      choice.openSettings = true;
    } else if (word == "--home") {
      choice.openHome = true;
    } else {
      problem = problem.value_or(problemWith(word));
    }
  }
  if (problem) {
    return usageError(*problem, traySynopsis, "tray");
  }
  return choice;
}

} // namespace

Choice choose(const std::vector<std::string> &arguments) {
  if (arguments.empty()) {
    return Choice{};
  }
  const std::string &word = arguments.front();
  if (word == "daemon") {
    return daemonChoice(arguments);
  }
  if (word == "tray") {
    return trayChoice(arguments);
  }
  if (isHelpOption(word)) {
    return help(std::string(usageText) + "\n\n用法：\n  " + std::string(traySynopsis) + "\n  " +
                std::string(daemonSynopsis));
  }
  return Choice{};
}

} // namespace kestro::WindowlessEntry
