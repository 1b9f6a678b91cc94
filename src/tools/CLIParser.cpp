#include "tools/CLIParser.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "util/Text.hpp"

namespace kestro::tools {
namespace {

enum class Option { title, json, port, dir, cmd, cwd };

std::string rawValue(Option option) {
  switch (option) {
  case Option::title:
    return "title";
  case Option::json:
    return "json";
  case Option::port:
    return "port";
  case Option::dir:
    return "dir";
  case Option::cmd:
    return "cmd";
  case Option::cwd:
    return "cwd";
  }
  return {};
}

std::optional<Option> optionNamed(std::string_view name) {
  if (name == "directory") {
    return Option::dir;
  }
  if (name == "command") {
    return Option::cmd;
  }
  for (Option option :
       {Option::title, Option::json, Option::port, Option::dir, Option::cmd, Option::cwd}) {
    if (rawValue(option) == name) {
      return option;
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string> &words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) {
      out += ' ';
    }
    out += words[i];
  }
  return out;
}

struct Parsed {
  std::map<Option, std::string> values;
  std::vector<std::string> positionals;
  bool json = false;

  // `idsMayLookLikeOptions`: an argument that is no accepted option is a positional, for ids
  // that may begin with "-" (artifact ids are base64url).
  Parsed(const std::vector<std::string> &arguments, const std::string &subcommand,
         const std::set<Option> &allowed, bool idsMayLookLikeOptions = false) {
    bool afterSeparator = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string &argument = arguments[i];
      if (afterSeparator) {
        positionals.push_back(argument);
        continue;
      }
      if (argument == "--") {
        afterSeparator = true;
        continue;
      }
      if (argument == "-" || !argument.starts_with("-")) {
        positionals.push_back(argument);
        continue;
      }
      if (!argument.starts_with("--")) {
        if (idsMayLookLikeOptions) {
          positionals.push_back(argument);
          continue;
        }
        throw CLIUsageError(subcommand + " 不认识选项 " + argument);
      }
      const std::string rest = argument.substr(2);
      const auto equals = rest.find('=');
      const std::string name = rest.substr(0, equals);
      std::optional<std::string> inlineValue;
      if (equals != std::string::npos) {
        inlineValue = rest.substr(equals + 1);
      }
      auto option = optionNamed(name);
      if (!option || !allowed.contains(*option)) {
        if (idsMayLookLikeOptions) {
          positionals.push_back(argument);
          continue;
        }
        throw CLIUsageError(subcommand + " 不认识选项 --" + name);
      }
      if (*option == Option::json) {
        if (inlineValue) {
          throw CLIUsageError("--json 不接受参数");
        }
        json = true;
        continue;
      }
      const std::string raw = "--" + rawValue(*option);
      if (values.contains(*option)) {
        throw CLIUsageError(raw + " 只能给一次");
      }
      if (inlineValue) {
        values[*option] = *inlineValue;
      } else if (i + 1 < arguments.size()) {
        values[*option] = arguments[++i];
      } else {
        throw CLIUsageError(raw + " 后面缺少参数");
      }
    }
  }

  std::string singlePositional(const std::string &missing) const {
    if (positionals.empty() || positionals.front().empty()) {
      throw CLIUsageError(missing);
    }
    if (positionals.size() > 1) {
      throw CLIUsageError("多余的参数：" + joined(positionals, 1));
    }
    return positionals.front();
  }

  void noPositionals() const {
    if (!positionals.empty()) {
      throw CLIUsageError("多余的参数：" + joined(positionals, 0));
    }
  }

  std::optional<std::string> title() const {
    auto found = values.find(Option::title);
    if (found == values.end() || text::trimmed(found->second).empty()) {
      return std::nullopt;
    }
    return found->second;
  }

  std::optional<std::string> nonEmpty(Option option) const {
    auto found = values.find(option);
    if (found == values.end()) {
      return std::nullopt;
    }
    if (text::trimmed(found->second).empty()) {
      throw CLIUsageError("--" + rawValue(option) + " 不能为空");
    }
    return found->second;
  }
};

PreviewTarget previewTarget(const Parsed &parsed) {
  std::optional<std::int64_t> port;
  if (auto found = parsed.values.find(Option::port); found != parsed.values.end()) {
    port = CLIParser::parsePort(found->second);
  }
  auto dir = parsed.nonEmpty(Option::dir);
  auto cmd = parsed.nonEmpty(Option::cmd);
  auto cwd = parsed.nonEmpty(Option::cwd);
  if (port && dir) {
    throw CLIUsageError("--port 和 --dir 只能二选一");
  }
  if (cmd && !port) {
    throw CLIUsageError("--cmd 需要配合 --port（dev server 监听的端口）");
  }
  if (cwd && !cmd) {
    throw CLIUsageError("--cwd 只能和 --cmd 一起用");
  }
  if (port) {
    return PreviewTarget{PreviewTarget::Port{*port, cmd, cwd}};
  }
  if (dir) {
    return PreviewTarget{PreviewTarget::Directory{*dir}};
  }
  throw CLIUsageError("需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）");
}

} // namespace

std::int64_t CLIParser::parsePort(const std::string &text) {
  const CLIUsageError failure("--port 需要 1–65535 之间的端口号，收到：" + text);
  std::string_view digits = text;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      throw failure;
    }
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 1 ||
      value > 65535) {
    throw failure;
  }
  return value;
}

CLICommand CLIParser::parse(const std::vector<std::string> &arguments) {
  if (arguments.empty()) {
    throw CLIUsageError("缺少子命令");
  }
  const std::string &word = arguments.front();
  if (word == "-h" || word == "--help" || word == "help") {
    return {CLICommand::Help{}};
  }
  if (word == "--version") {
    return {CLICommand::Version{}};
  }
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  const auto separator = std::find(rest.begin(), rest.end(), "--");
  if (std::find_if(rest.begin(), separator, [](const std::string &argument) {
        return argument == "-h" || argument == "--help";
      }) != separator) {
    return {CLICommand::Help{}};
  }
  if (word == "share") {
    Parsed parsed(rest, word, {Option::title, Option::json});
    std::string path = parsed.singlePositional("缺少要分享的文件：kestro share <文件>");
    return {CLICommand::Share{std::move(path), parsed.title(), parsed.json}};
  }
  if (word == "link") {
    Parsed parsed(rest, word, {Option::title, Option::json});
    std::string url = parsed.singlePositional("缺少链接：kestro link <URL>");
    return {CLICommand::Link{std::move(url), parsed.title(), parsed.json}};
  }
  if (word == "preview") {
    Parsed parsed(
        rest, word,
        {Option::port, Option::dir, Option::cmd, Option::cwd, Option::title, Option::json});
    parsed.noPositionals();
    PreviewTarget target = previewTarget(parsed);
    return {CLICommand::Preview{std::move(target), parsed.title(), parsed.json}};
  }
  if (word == "stop") {
    Parsed parsed(rest, word, {Option::json}, true);
    std::string id = parsed.singlePositional("缺少预览 ID：kestro stop <ID>（ID 见 kestro list）");
    return {CLICommand::Stop{std::move(id), parsed.json}};
  }
  if (word == "list") {
    Parsed parsed(rest, word, {Option::json});
    parsed.noPositionals();
    return {CLICommand::List{parsed.json}};
  }
  if (word == "mcp") {
    Parsed parsed(rest, word, {});
    parsed.noPositionals();
    return {CLICommand::MCP{}};
  }
  throw CLIUsageError("未知子命令：" + word);
}

} // namespace kestro::tools
